#!/usr/bin/env node
// A file chosen on the demo page in Chromium, signed raw from click to
// signature, against the same file signed by URL through the same page; and
// where the time of the chosen file goes: the page (reading and Base64 in the
// worker, each slice's text posted to the content script as it is made), the
// content script (its check of each piece, passing it on), the background
// (checking the pieces, the request's length, joining them once, handing the
// request to the browser), the browser's native messaging and the host (the
// same request sent to the host alone over a pipe).
//
//   <build>/bench/browser/bench_browser [--size MB] [--runs N]
//
// Runs with the browser tests' playwright-core and Debian's chromium, the
// host and orvex-csp of the build, in a temporary world of its own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testsDir = path.resolve(here, '..', '..', 'tests', 'browser');
const env = await import(path.join(testsDir, 'support', 'env.mjs'));
const { startTestServer } = await import(path.join(testsDir, 'support', 'server.mjs'));
const { confirmEverySignature } = await import(path.join(testsDir, 'support', 'confirm.mjs'));
const {
  PROVIDER_2012, allowDemoSite, chromiumArgs, createContainer, extensionDir, findExecutable, loadPlaywright,
  makeWorld, processesUsing, register, waitFor, writeHostWrapper,
} = env;

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const SIZE = opt('--size', 50) * 1000 * 1000;
const RUNS = opt('--runs', 3);
const PIN = '12345678';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const min = (xs) => Math.min(...xs);
const fmt = (ms) => `${(ms / 1000).toFixed(2)} s`;

// A copy of the extension whose content script notes how long its own steps
// take, in an attribute of the page's root element (the DOM is shared with
// the page); nothing else changes.
function instrumentedExtension(world) {
  const dir = path.join(world.root, 'extension-timed');
  fs.cpSync(extensionDir, dir, { recursive: true });
  const file = path.join(dir, 'content.js');
  let text = fs.readFileSync(file, 'utf8');
  const patch = (from, to) => {
    if (!text.includes(from)) throw new Error(`content.js changed: no "${from.slice(0, 40)}"`);
    text = text.replace(from, to);
  };
  // Each piece of the file's Base64 the page posts: the content script's work on it.
  patch('      case C.PIECE:\n        onPiece(msg);',
        '      case C.PIECE: {\n        const tq = performance.now(); onPiece(msg); const dq = performance.now() - tq;\n' +
        '        const T = JSON.parse(document.documentElement.dataset.orvexTimings ?? \'{"pieces":0,"sum":0,"max":0}\');\n' +
        '        T.pieces += 1; T.sum += dq; T.max = Math.max(T.max, dq);\n' +
        '        document.documentElement.dataset.orvexTimings = JSON.stringify(T);\n      }');
  fs.writeFileSync(file, text);

  // The background keeps its own notes in a global the benchmark reads.
  const bg = path.join(dir, 'background.js');
  text = fs.readFileSync(bg, 'utf8');
  patch("    } else if (msg.kind === 'content') {\n      this.onContent(msg);",
        "    } else if (msg.kind === 'content') {\n      const T = (globalThis.orvexTimings ??= {}); T.first ??= Date.now();\n" +
        "      const tc = performance.now(); this.onContent(msg); T.check = (T.check ?? 0) + performance.now() - tc;");
  patch("    } else if (msg.kind === 'send') {",
        "    } else if (msg.kind === 'send') {\n      if (globalThis.orvexTimings?.first) { globalThis.orvexTimings.crossing = Date.now() - globalThis.orvexTimings.first; " +
        "globalThis.orvexTimings.sendAt = Date.now(); }");
  patch('if (requestBytes(request, content) >= C.MAX_REQUEST_BYTES) throw tooLarge();\n    return content;',
        'const tl = performance.now(); if (requestBytes(request, content) >= C.MAX_REQUEST_BYTES) throw tooLarge();\n' +
        '    globalThis.orvexTimings.checkLength = performance.now() - tl;\n    return content;');
  patch("request.data.contentFile = entry.content.pieces.join('');",
        "const tj = performance.now(); request.data.contentFile = entry.content.pieces.join(''); " +
        "globalThis.orvexTimings.join = performance.now() - tj;");
  patch('port.postMessage(request);\n    entry.sent = true;',
        'globalThis.orvexTimings ??= {}; globalThis.orvexTimings.postAt = Date.now(); ' +
        'const tn = performance.now(); port.postMessage(request); (globalThis.orvexTimings ??= {}).nativePost = performance.now() - tn; ' +
        'globalThis.orvexTimings.sent = Date.now();\n    entry.sent = true;');
  fs.writeFileSync(bg, text);
  return dir;
}

// The host alone: the same request over a pipe, timed from the first byte
// written to the answer read.
function hostAlone(world, wrapper, request) {
  return new Promise((resolve, reject) => {
    const body = Buffer.from(JSON.stringify(request));
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length);
    const child = spawn(wrapper, [], { stdio: ['pipe', 'pipe', 'ignore'] });
    let out = Buffer.alloc(0);
    const t0 = performance.now();
    child.stdout.on('data', (c) => {
      out = Buffer.concat([out, c]);
      if (out.length >= 4 && out.length >= 4 + out.readUInt32LE(0)) {
        const ms = performance.now() - t0;
        const answer = JSON.parse(out.subarray(4, 4 + out.readUInt32LE(0)).toString());
        child.stdin.end();
        if (answer.data.result !== 'success') reject(new Error(answer.data.description));
        else resolve(ms);
      }
    });
    child.on('error', reject);
    child.stdin.write(Buffer.concat([head, body]));
  });
}

const world = makeWorld('bench-browser');
let context;
let server;
try {
  createContainer(world, 'alpha', PIN);
  const wrapper = writeHostWrapper(world);
  register(world, wrapper);
  server = await startTestServer(world);
  const content = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i += 4096) content.writeUInt32LE((i * 2654435761) >>> 0, i);
  const file = path.join(server.fixtureDir, 'document.bin');
  fs.writeFileSync(file, content);

  const extension = instrumentedExtension(world);
  const { chromium } = loadPlaywright();
  context = await chromium.launchPersistentContext(path.join(world.home, '.config', 'chromium'), {
    executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
    headless: true, env: world.env(), timeout: 60000, acceptDownloads: true,
    downloadsPath: path.join(world.home, 'Downloads'),
    args: chromiumArgs(extension),
  });
  context.setDefaultTimeout(120000);
  // The extension asks the user to confirm each signature; the time until Sign is pressed is counted.
  confirmEverySignature(context);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');

  await allowDemoSite(context, page);

  const chosen = [];
  const byUrl = [];
  for (let run = 0; run < RUNS; run++) {
    // The chosen file, through the demo's own buttons.
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="true"]');
    await page.selectOption('#provider', PROVIDER_2012);
    await page.click('#list');
    await page.waitForSelector('body[data-busy="false"]');
    if (!(await page.$$eval('#container option', (os) => os.map((o) => o.value))).includes('alpha')) {
      throw new Error(`no container listed: ${await page.textContent('#keys .status')}`);
    }
    await page.selectOption('#container', 'alpha');
    await page.waitForSelector('body[data-busy="false"]');
    await page.fill('#pin', PIN);
    await page.click('#open');
    await page.waitForSelector('body[data-busy="false"]');
    await page.setInputFiles('#file', file);
    await page.evaluate(() => {
      const marks = { longest: 0 };
      window.marks = marks;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) marks.longest = Math.max(marks.longest, e.duration);
      }).observe({ type: 'longtask' });
      document.getElementById('sign').addEventListener('click', () => { marks.click = performance.now(); },
                                                       { capture: true });
      const status = document.querySelector('#signBox .status');
      new MutationObserver(() => {
        const t = performance.now();
        const s = status.textContent;
        if (s.startsWith('Reading the file')) marks.readEnd = t;
        else if (s.startsWith('Sending')) { marks.sending = marks.sending ?? t; marks.sendingDate = marks.sendingDate ?? Date.now(); }
        else if (s.startsWith('Signing') && marks.sending) marks.signing = marks.signing ?? t;
        else if (s.startsWith('Signed')) marks.done = t;
      }).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await page.selectOption('#form', 'RAW');
    await page.click('#sign');
    await page.waitForSelector('body[data-busy="false"]');
    const m = await page.evaluate(() => ({ ...window.marks,
      content: JSON.parse(document.documentElement.dataset.orvexTimings ?? 'null') }));
    if (!m.done) throw new Error(`the demo did not sign: ${await page.textContent('#signBox .status')}`);
    const [sw] = context.serviceWorkers();
    m.background = sw ? await sw.evaluate(() => { const t = globalThis.orvexTimings; globalThis.orvexTimings = {}; return t; })
      : null;
    chosen.push(m);

    // The same file by URL through the same page: the extension downloads it.
    const r = await page.evaluate(async ({ provider, pin, url }) => {
      const { OrvexSigner } = await import('/client/orvex-signer.js');
      const signer = new OrvexSigner();
      const handle = await signer.openProvider({ providerName: provider, containerName: 'alpha', password: pin });
      const marks = {};
      const t0 = performance.now();
      await signer.sign({ providerName: provider, handle, fileUrl: url, onProgress: (e) => {
        marks[e.phase] = marks[e.phase] ?? performance.now() - t0;
      } });
      marks.done = performance.now() - t0;
      await signer.closeProvider(handle);
      return marks;
    }, { provider: PROVIDER_2012, pin: PIN, url: '/fixture/document.bin' });
    byUrl.push(r);
  }

  // The host alone on the request the page sent.
  const request = { contentId: 'bench', data: { requestAction: 'getSignature', providerName: PROVIDER_2012,
                                                containerName: 'alpha', password: PIN, signatureType: 'RAW',
                                                contentFile: content.toString('base64') } };
  const alone = [];
  for (let run = 0; run < RUNS; run++) alone.push(await hostAlone(world, wrapper, request));

  const total = chosen.map((m) => m.done - m.click);
  const reading = chosen.map((m) => m.readEnd - m.click);
  const handOver = chosen.map((m) => m.signing - m.sending);
  const signing = chosen.map((m) => m.done - m.signing);
  const url = byUrl.map((m) => m.done);
  const row = (name, xs) => console.log(`${name.padEnd(58)} ${fmt(median(xs)).padStart(8)} ${fmt(min(xs)).padStart(8)}`);
  console.log(`${SIZE} bytes, raw, GOST R 34.10-2012 (256), ${RUNS} runs; median, minimum`);
  row('chosen on the demo page: click to signature', total);
  row('  reading and Base64 in the worker', reading);
  row('  sending to the host reached (clone, content script, background)', handOver);
  row('    content script: all pieces (sum of its work on each)', chosen.map((m) => m.content?.sum ?? NaN));
  row('    content script: the longest piece', chosen.map((m) => m.content?.max ?? NaN));
  const bgRow = (name, key) => row(name, chosen.map((m) => m.background?.[key] ?? NaN));
  bgRow('    background: the pieces arriving (first to request)', 'crossing');
  row('    the request posted by the page to its arrival in the background',
      chosen.map((m) => (m.background?.sendAt ?? NaN) - m.sendingDate));
  row('    its arrival to the background posting it to the host (consent, checks, join)',
      chosen.map((m) => (m.background?.postAt ?? NaN) - (m.background?.sendAt ?? NaN)));
  bgRow('    background: checking the pieces (sum)', 'check');
  bgRow('    background: the request\'s UTF-8 length', 'checkLength');
  bgRow('    background: joining the pieces', 'join');
  bgRow('    background: handing the request to the browser (postMessage)', 'nativePost');
  row('  host reached to signature (native messaging, host, answer)', signing);
  row('    the host alone on the same request over a pipe', alone);
  row('by URL through the same page: call to signature', url);
  row('  download done (signing starts)', byUrl.map((m) => m.signing ?? NaN));
  console.log(`ratio chosen / by URL: ${(median(total) / median(url)).toFixed(2)}`);
  const longest = chosen.map((m) => m.longest);
  console.log('longest main-thread task while signing the chosen file (0: none of 50 ms or more): ' +
              `${Math.round(median(longest))} ms median, ${Math.round(Math.max(...longest))} ms at most`);
} finally {
  await context?.close().catch(() => {});
  await server?.close();
  await waitFor(() => processesUsing(world.root).length === 0, 20000, 'the browser and hosts to exit')
    .catch(() => {});
  world.remove();
}
