#!/usr/bin/env node
// A file chosen in the page and signed through the extension in pieces,
// against the same file signed by URL (the extension downloads it), in
// Chromium with the real host: call to signature, median and minimum over
// interleaved rounds; the peak memory of each process while it ran (the
// page's renderer, the extension's processes, the host); and the page's
// longest main-thread task.
//
//   <build>/bench/browser/bench_browser [--sizes 50000000,1073741824] [--runs N] [--form RAW|PKCS#7]
//
// Runs with the browser tests' playwright-core and Debian's chromium, the
// host and orvex-csp of the build, in a temporary world of its own.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testsDir = path.resolve(here, '..', '..', 'tests', 'browser');
const env = await import(path.join(testsDir, 'support', 'env.mjs'));
const { startTestServer } = await import(path.join(testsDir, 'support', 'server.mjs'));
const { confirmEverySignature } = await import(path.join(testsDir, 'support', 'confirm.mjs'));
const { answerConsent } = await import(path.join(testsDir, 'support', 'consent.mjs'));
const { post, request } = await import(path.join(testsDir, 'support', 'pagechannel.mjs'));
const { extensionWindows, startChromium } = await import(path.join(testsDir, 'support', 'browsers.mjs'));
const {
  PROVIDER_2012, createContainer, hostProcesses, makeWorld, processesUsing, register, waitFor, writeHostWrapper,
} = env;

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const SIZES = opt('--sizes', `${50 * 1000 * 1000},${1024 * 1024 * 1024}`).split(',').map(Number);
const RUNS = Number(opt('--runs', 3));
const FORM = opt('--form', 'RAW');
const PIN = '12345678';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const min = (xs) => Math.min(...xs);
const secs = (ms) => `${(ms / 1000).toFixed(2)} s`;
const mib = (kb) => `${(kb / 1024).toFixed(0)} MiB`;

/** The world's processes by role: the page's renderer, the extension's, the host, the browser's own. */
function roles(world) {
  const hosts = new Set(hostProcesses(world));
  const out = { page: [], extension: [], host: [...hosts], browser: [] };
  for (const pid of processesUsing(world.root)) {
    if (hosts.has(pid)) continue;
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch { continue; }
    if (!cmd.includes('chrom')) continue;
    if (cmd.includes('--type=renderer')) (cmd.includes('--extension-process') ? out.extension : out.page).push(pid);
    else if (!cmd.includes('--type=')) out.browser.push(pid);
  }
  return out;
}

/** Starts each process's peak RSS over from now (the kernel's VmHWM). */
function resetPeaks(world) {
  for (const pids of Object.values(roles(world))) {
    for (const pid of pids) {
      try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); } catch { /* gone */ }
    }
  }
}

/** The largest peak RSS (kB) among each role's processes since resetPeaks. */
function peaks(world) {
  const out = {};
  for (const [role, pids] of Object.entries(roles(world))) {
    let most = 0;
    for (const pid of pids) {
      try {
        const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
        if (m) most = Math.max(most, Number(m[1]));
      } catch { /* gone */ }
    }
    out[role] = most;
  }
  return out;
}

/** Signs in the page, by the chosen file or by URL; resolves with { ms, longest }. */
function signInPage(page, how) {
  return page.evaluate(async ({ provider, pin, form, how }) => {
    const { OrvexSigner } = await import('/client/orvex-signer.js');
    const signer = new OrvexSigner({ extensionTimeoutMs: 10000, timeoutMs: 30 * 60 * 1000 });
    let longest = 0;
    const observer = new PerformanceObserver((l) => {
      for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
    });
    observer.observe({ type: 'longtask' });
    const what = how === 'pieces' ? { file: document.getElementById('file').files[0] }
      : { fileUrl: '/fixture/document.bin' };
    const t0 = performance.now();
    await signer.sign({ providerName: provider, containerName: 'alpha', password: pin, signatureType: form,
                        ...what });
    const ms = performance.now() - t0;
    // Tasks still being reported come in before the observer stops.
    await new Promise((r) => setTimeout(r, 100));
    observer.disconnect();
    return { ms, longest };
  }, { provider: PROVIDER_2012, pin: PIN, form: FORM, how });
}

const world = makeWorld('bench-browser');
let context;
let server;
try {
  createContainer(world, 'alpha', PIN);
  register(world, writeHostWrapper(world));
  server = await startTestServer(world);
  const windows = extensionWindows();
  context = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), windows,
                                         localNames: null, messageLog: false, downloadsDir: path.join(world.home, 'Downloads') });
  context.setDefaultTimeout(30 * 60 * 1000);
  const page = await context.newPage();
  await page.goto(`${server.url}tests/sign-file.html`);
  const allowed = post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
  await answerConsent(await windows.next('consent.html'), 'always');
  if ((await allowed).answer?.data?.result !== 'success') throw new Error('the site was not allowed');
  // The extension asks the user to confirm each signature; the time until Sign is pressed is counted.
  confirmEverySignature(context);

  const rows = [];
  for (const size of SIZES) {
    const file = path.join(server.fixtureDir, 'document.bin');
    const block = Buffer.alloc(1024 * 1024);
    const fd = fs.openSync(file, 'w');
    for (let at = 0; at < size; at += block.length) {
      for (let i = 0; i < block.length; i += 4) block.writeUInt32LE(((at + i) * 2654435761) >>> 0, i);
      fs.writeSync(fd, block, 0, Math.min(block.length, size - at));
    }
    fs.closeSync(fd);
    await page.setInputFiles('#file', file);
    const runs = { pieces: [], url: [] };
    for (let round = 0; round < RUNS; round++) {
      // Interleaved, each road first in turn, so both meet the same machine.
      const order = round % 2 === 0 ? ['pieces', 'url'] : ['url', 'pieces'];
      for (const how of order) {
        resetPeaks(world);
        const r = await signInPage(page, how);
        runs[how].push({ ...r, peaks: peaks(world) });
      }
    }
    fs.rmSync(file);
    for (const how of ['pieces', 'url']) {
      const xs = runs[how];
      const peak = (role) => median(xs.map((x) => x.peaks[role]));
      rows.push({ size, how, median: median(xs.map((x) => x.ms)), min: min(xs.map((x) => x.ms)),
                  page: peak('page'), extension: peak('extension'), host: peak('host'), browser: peak('browser'),
                  longest: Math.max(...xs.map((x) => x.longest)) });
    }
  }

  console.log(`${FORM}, GOST R 34.10-2012 (256), ${RUNS} interleaved rounds; peak RSS: median over rounds`);
  console.log('| size | road | median | min | ratio of medians | page renderer | extension | host | browser | longest task |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    const url = rows.find((u) => u.size === r.size && u.how === 'url');
    console.log(`| ${r.size} | ${r.how === 'pieces' ? 'chosen file, in pieces' : 'by URL'} | ${secs(r.median)} | ` +
                `${secs(r.min)} | ${r.how === 'pieces' ? (r.median / url.median).toFixed(2) : '1'} | ${mib(r.page)} | ` +
                `${mib(r.extension)} | ${mib(r.host)} | ${mib(r.browser)} | ${Math.round(r.longest)} ms |`);
  }
} finally {
  await context?.close().catch(() => {});
  await server?.close();
  await waitFor(() => processesUsing(world.root).length === 0, 20000, 'the browser and hosts to exit')
    .catch(() => {});
  world.remove();
}
