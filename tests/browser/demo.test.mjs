// The demo page and the client in Debian's Chromium with the extension and the
// real host: what status() shows with the host registered and not, a cancelled
// large signing that ends the host, a large signing whose progress bar moves
// while the page stays responsive, and a page that allows no workers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, allowDemoSite, chromiumExtensionId, clickClosing, closeWorld, createContainer,
  extensionCopyWithHost, extensionDir, hostProcesses, makeWorld, register, systemChromiumManifest,
  verifySignatures, waitFor, writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { startChromium } from './support/browsers.mjs';
import { confirmEverySignature } from './support/confirm.mjs';

const PIN = '12345678';
const EXTENSION_VERSION = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8')).version;
const MiB = 1024 * 1024;
let world, server, context, page, wrapper, certDer, bigFile, bigContent;

// The demo is served over plain http on 127.0.0.1, and its page is left as a site's would be.
// Every signature is confirmed as its window opens.
async function launch(extension = extensionDir) {
  const ctx = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), extension,
                                           localNames: null, messageLog: false });
  confirmEverySignature(ctx);
  return ctx;
}

async function openDemo() {
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
}

// Clicks a demo button and waits for the action it starts to finish.
async function act(selector) {
  await page.click(selector);
  await page.waitForSelector('body[data-busy="false"]');
  return {
    text: await page.textContent('#status'),
    code: await page.getAttribute('#status', 'data-code'),
    advice: await page.textContent('#advice'),
  };
}


async function openContainer() {
  await page.selectOption('#provider', PROVIDER_2012);
  let r = await act('#list');
  assert.equal(r.code, null, r.text);
  await page.selectOption('#container', 'alpha');
  await page.waitForSelector('body[data-busy="false"]');
  await page.fill('#pin', PIN);
  r = await act('#open');
  assert.equal(r.code, null, r.text);
}

before(async () => {
  world = makeWorld('demo');
  certDer = createContainer(world, 'alpha', PIN, 'CN=Demo Signer');
  wrapper = writeHostWrapper(world);
  server = await startTestServer(world);
  // 40 MiB: over half the browser's limit once in Base64, well inside it.
  bigContent = crypto.randomBytes(40 * MiB);
  bigFile = path.join(world.root, 'large.bin');
  fs.writeFileSync(bigFile, bigContent);
  // The host is not registered yet: the first test starts without it. A
  // manifest installed for the whole system would be found all the same, so
  // then the extension asks for a host name that nothing registers.
  context = await launch(systemChromiumManifest()
    ? extensionCopyWithHost(world, 'org.orvex.data_signed_unregistered') : extensionDir);
  page = await context.newPage();
});

after(() => closeWorld({ context, server, world }));

test('the demo shows status() on load: the host not registered, then registered', async () => {
  await openDemo();
  assert.equal(await page.getAttribute('body', 'data-code'), 'HOST_MISSING');
  assert.match(await page.textContent('#advice'), /signing program is not installed.*orvex-register install/);
  assert.equal(await page.textContent('#status'), 'Specified native messaging host not found.');
  assert.match(await page.textContent('#hostState'), /^not installed/);
  assert.equal(await page.textContent('#extensionState'), EXTENSION_VERSION);

  register(world, wrapper);
  // The extension keeps a host's state for a few seconds; a new browser session asks anew.
  await context.close();
  context = await launch();
  page = await context.newPage();
  const started = Date.now();
  await openDemo();
  assert.ok(Date.now() - started < 10000, 'the page was ready within 10 s');
  assert.equal(await page.getAttribute('body', 'data-code'), '');
  assert.equal(await page.textContent('#hostState'), 'answers');
  assert.equal(await page.textContent('#advice'), '');
  assert.equal(await page.textContent('#status'),
               `Extension ${EXTENSION_VERSION} found. Pick a provider and list its containers. ` +
               'The extension will ask you once whether this site may use your keys.');
  await allowDemoSite(context, page);
  // Providers the host knows but that are not installed are named, not offered.
  const offered = await page.$$eval('#provider option', (os) => os.map((o) => o.value));
  assert.ok(offered.includes(PROVIDER_2012));
  assert.ok(!offered.includes('Avest CSP Bel'));
  assert.match(await page.textContent('#providerNote'), /Not installed here: .*Avest CSP Bel/);
  // The certificate of the first container is shown before any PIN.
  assert.equal(await page.textContent('#subject'), 'CN=Demo Signer');
  assert.equal(await page.isDisabled('#signRaw'), true);
});

test('a wrong PIN is explained in words, with the provider\'s text below', async () => {
  await openDemo();
  await page.selectOption('#provider', PROVIDER_2012);
  await act('#list');
  await page.fill('#pin', 'not-the-pin');
  const r = await act('#open');
  assert.equal(r.code, 'WRONG_PIN');
  assert.match(r.advice, /The PIN is wrong/);
  assert.match(r.text, /^Error 0x[0-9A-F]+ - /);
  assert.equal(await page.textContent('#handle'), '');
});

test('with the box ticked, the PIN is typed in the extension\'s window and the page never holds it', async () => {
  await openDemo();
  await page.selectOption('#provider', PROVIDER_2012);
  await act('#list');
  await page.check('#askPin');
  assert.equal(await page.isDisabled('#pin'), true);
  const pinWindow = context.waitForEvent('page', {
    predicate: (p) => p.url().startsWith(`chrome-extension://${chromiumExtensionId()}/pin.html`),
  });
  await page.click('#open');
  const w = await pinWindow;
  await w.waitForSelector('body[data-ready="true"]');
  assert.equal(await w.textContent('#container'), 'alpha');
  await w.fill('#pin', PIN);
  await clickClosing(w, '#ok');
  await page.waitForSelector('body[data-busy="false"]');
  assert.match(await page.textContent('#handle'), /^handle \d+$/, await page.textContent('#status'));
  assert.equal(await page.isDisabled('#signRaw'), false);
  assert.ok(!(await page.content()).includes(PIN), 'the PIN is in the page');
  await page.uncheck('#askPin');
});

// What the page saw while signing the large file, for the checks below.
let largeSigning = null;

test('a large signing moves the progress bar, verifies, and is offered for saving', async () => {
  await openDemo();
  await openContainer();
  await page.setInputFiles('#file', bigFile);
  await page.evaluate(() => {
    window.seen = { longest: 0, tasks: [], bar: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.seen.longest = Math.max(window.seen.longest, e.duration);
        window.seen.tasks.push(Math.round(e.duration));
      }
    }).observe({ type: 'longtask' });
    const bar = document.getElementById('progress');
    new MutationObserver(() => {
      if (bar.hasAttribute('value')) window.seen.bar.push(bar.value);
    }).observe(bar, { attributes: true, attributeFilter: ['value'] });
  });
  const r = await act('#signRaw');
  assert.equal(r.code, null, r.text);
  // Let the observer deliver the last entries.
  await page.waitForTimeout(300);
  const seen = await page.evaluate(() => window.seen);
  largeSigning = seen;
  const reading = seen.bar.filter((v) => v > 0 && v < 0.8);
  assert.ok(reading.length >= 5, `the bar moved only through ${JSON.stringify(seen.bar)}`);
  for (let i = 1; i < reading.length; i++) assert.ok(reading[i] > reading[i - 1], JSON.stringify(seen.bar));
  assert.equal(seen.bar.at(-1), 1);

  const rawB64 = await page.inputValue('#signature');
  const checked = verifySignatures(world, { certDer, content: bigContent, rawB64 });
  assert.ok(checked.raw.ok, checked.raw.output);
  // "Save signature" offers the bytes under the file's name.
  assert.equal(await page.getAttribute('#save', 'download'), 'large.bin.sig');
  const saved = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch(document.getElementById('save').href)).arrayBuffer());
    return btoa(String.fromCharCode(...bytes));
  });
  assert.equal(saved, rawB64);
});

// The file's Base64 reaches the extension a slice at a time, each in a task
// of its own; nothing on the page's thread holds, joins or measures the whole
// text (done so, the content script took one task of 0.4-0.6 s on 40 MiB).
test('during that signing the page\'s longest main-thread task stays under 200 ms', () => {
  assert.ok(largeSigning, 'the large signing ran');
  assert.ok(largeSigning.longest < 200,
            `longest main-thread task ${largeSigning.longest} ms (${largeSigning.tasks.join(', ')})`);
});

test('a cancelled 40 MiB signing ends the page\'s host, and the next call gets a new one at once', async () => {
  await openDemo();
  await openContainer();
  const hostsAtStart = hostProcesses(world);
  assert.equal(hostsAtStart.length, 1, `hosts ${hostsAtStart}`);
  const [hostBefore] = hostsAtStart;
  await page.setInputFiles('#file', bigFile);
  // Cancel as soon as the whole request reached the host, while it works on
  // it: the bar turns indeterminate then.
  await page.evaluate(() => {
    const bar = document.getElementById('progress');
    new MutationObserver((_, observer) => {
      if (!bar.hasAttribute('value')) {
        observer.disconnect();
        document.getElementById('cancel').click();
      }
    }).observe(bar, { attributes: true, attributeFilter: ['value'] });
  });
  const r = await act('#signRaw');
  assert.equal(r.code, 'CANCELLED', r.text);
  assert.match(r.advice, /Cancelled/);
  assert.equal(await page.inputValue('#signature'), '');
  assert.equal(await page.textContent('#handle'), '', 'the handle is gone with its host');
  const state = (pid) => { try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2]; } catch { return 'gone'; } };
  await waitFor(() => !hostProcesses(world).includes(hostBefore), 10000,
                `the cancelled host ${hostBefore} (${state(hostBefore)}) to exit; hosts ${hostProcesses(world)}`);

  const started = Date.now();
  const next = await act('#list');
  assert.equal(next.code, null, next.text);
  assert.ok(Date.now() - started < 5000, `the next call took ${Date.now() - started} ms`);
  const hostsNow = hostProcesses(world);
  assert.equal(hostsNow.length, 1);
  assert.notEqual(hostsNow[0], hostBefore);
});

test('a page whose policy forbids workers still signs a file, on its own thread', async () => {
  const url = `${server.url}policy/no-workers.html`;
  await page.route(url, (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8',
    headers: { 'Content-Security-Policy': "worker-src 'none'" },
    body: '<!DOCTYPE html><title>no workers</title><p>no workers</p>',
  }));
  try {
    await page.goto(url);
    const content = crypto.randomBytes(5 * MiB + 1);
    const r = await page.evaluate(async ({ bytes, provider, pin }) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const { OrvexSigner } = await import('/client/orvex-signer.js');
      const signer = new OrvexSigner();
      const file = new Blob([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))]);
      const handle = await signer.openProvider({ providerName: provider, containerName: 'alpha', password: pin });
      const reading = [];
      const signature = await signer.sign({ providerName: provider, handle, file,
                                            onProgress: (e) => { if (e.phase === 'reading') reading.push(e.loaded); } });
      return { signature, reading, violations };
    }, { bytes: content.toString('base64'), provider: PROVIDER_2012, pin: PIN });
    assert.ok(r.violations.includes('worker-src'), `the worker was not refused: ${r.violations}`);
    assert.equal(r.reading.at(-1), content.length);
    const checked = verifySignatures(world, { certDer, content, rawB64: r.signature });
    assert.ok(checked.raw.ok, checked.raw.output);
  } finally {
    await page.unroute(url);
  }
});
