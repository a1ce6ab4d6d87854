// The demo page and the client in Debian's Chromium with the extension and the
// real host: what status() shows with the host registered and not, each form
// of signature the page offers (the time stamp's time shown for CAdES-T), a
// cancelled large signing that ends the host, a large signing whose progress
// bar moves while the page stays responsive, a page that allows no workers,
// outcomes shown beside the control that was used, and the page in Russian.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, allowDemoSite, chromiumExtensionId, clickClosing, closeWorld, createContainer,
  extensionCopyWithHost, extensionDir, hostProcesses, makeWorld, openssl, register, repoRoot,
  systemChromiumManifest, verifySignatures, waitFor, writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { startChromium } from './support/browsers.mjs';
import { confirmEverySignature } from './support/confirm.mjs';

const PIN = '12345678';
const EXTENSION_VERSION = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8')).version;
const MiB = 1024 * 1024;
let world, server, context, page, wrapper, certDer, bigFile, bigContent, tsa;

// Every signature is confirmed as its window opens; `confirmations` counts the windows.
let confirmations = 0;
async function launch(extension = extensionDir) {
  const ctx = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), extension,
                                           localNames: null, messageLog: false });
  confirmEverySignature(ctx);
  ctx.on('page', async (w) => {
    await waitFor(() => w.isClosed() || (w.url() !== '' && w.url() !== 'about:blank'), 10000, 'its address')
      .catch(() => {});
    if (w.url().startsWith(`chrome-extension://${chromiumExtensionId()}/sign.html`)) confirmations += 1;
  });
  return ctx;
}

async function openDemo() {
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
}

// What the last action said beside the control at `selector` (its section's
// status and advice), and what any other section says (nothing, after one action).
function outcomeOf(selector, on = page) {
  return on.$eval(selector, (el) => {
    const box = el.closest('fieldset').querySelector('.outcome');
    const status = box.querySelector('.status');
    const others = [...document.querySelectorAll('.outcome .advice, .outcome .status')]
      .filter((e) => !box.contains(e)).map((e) => e.textContent).filter(Boolean);
    return { text: status.textContent, code: status.dataset.code ?? null,
             advice: box.querySelector('.advice').textContent, others };
  });
}

// Clicks a demo button and waits for the action it starts to finish.
async function act(selector, on = page) {
  await on.click(selector);
  await on.waitForSelector('body[data-busy="false"]');
  return outcomeOf(selector, on);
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

// The test time-stamp authority on the loopback interface, named in the host's
// per-user configuration as an administrator or the user would.
async function startTsa() {
  const dir = path.join(world.root, 'tsa');
  const child = spawn(process.execPath, [path.join(repoRoot, 'tests', 'tsa', 'tsa-server.mjs'), dir,
                                         '--lifetime', '600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    child.once('exit', (code) => reject(new Error(`the test TSA exited (${code})`)));
    setTimeout(() => reject(new Error('the test TSA did not start')), 20000);
  });
  const conf = path.join(world.home, '.config', 'orvex-data-signed');
  fs.mkdirSync(conf, { recursive: true });
  // Its root answers as the mode last set through /control/MODE.
  fs.writeFileSync(path.join(conf, 'host.conf'), `# the tests' TSA\ntsa-url http://127.0.0.1:${port}/\n`);
  const mode = async (name) => {
    const r = await fetch(`http://127.0.0.1:${port}/control/${name}`, { method: 'POST' });
    assert.equal(r.status, 200, `TSA mode ${name}`);
  };
  return { child, dir, mode };
}

before(async () => {
  world = makeWorld('demo');
  certDer = createContainer(world, 'alpha', PIN, 'CN=Demo Signer');
  wrapper = writeHostWrapper(world);
  server = await startTestServer(world);
  tsa = await startTsa();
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

after(() => {
  tsa?.child.kill();
  return closeWorld({ context, server, world });
});

test('the demo shows status() on load: the host not registered, then registered', async () => {
  await openDemo();
  assert.equal(await page.getAttribute('body', 'data-code'), 'HOST_MISSING');
  assert.match(await page.textContent('#pageAdvice'), /signing program is not installed.*orvex-register install/);
  assert.equal(await page.textContent('#pageStatus'), 'Specified native messaging host not found.');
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
  assert.equal(await page.textContent('#pageAdvice'), '');
  assert.equal(await page.textContent('#pageStatus'),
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
  assert.equal(await page.isDisabled('#sign'), true);
});

test('a wrong PIN is explained in words beside the PIN field, with the provider\'s text below', async () => {
  await openDemo();
  await page.selectOption('#provider', PROVIDER_2012);
  const listed = await act('#list');
  assert.match(listed.text, /container\(s\) found/);
  await page.fill('#pin', 'not-the-pin');
  const r = await act('#open');
  assert.equal(r.code, 'WRONG_PIN');
  assert.match(r.advice, /The PIN is wrong/);
  assert.match(r.text, /^Error 0x[0-9A-F]+ - /);
  // Only the PIN's section speaks: the list's outcome went, nothing is said at the top.
  assert.deepEqual(r.others, []);
  assert.equal(await page.textContent('#pageAdvice'), '');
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
  assert.match(await page.textContent('#handle'), /^handle \d+$/, (await outcomeOf('#open')).text);
  assert.equal(await page.isDisabled('#sign'), false);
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
  await page.selectOption('#form', 'RAW');
  const r = await act('#sign');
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
        document.querySelector('#signBox .cancel').click();
      }
    }).observe(bar, { attributes: true, attributeFilter: ['value'] });
  });
  // PKCS#7: the host hashes the staged 40 MiB once signing begins (the raw form hashed the pieces
  // as they came, and its signature is done before a cancel could reach it).
  await page.selectOption('#form', 'PKCS#7');
  const r = await act('#sign');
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
                                            onProgress: (e) => { if (e.loaded !== undefined) reading.push(e.loaded); } });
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

// The DER of the time-stamp token in a CAdES-T message: the value of its
// signer's unsigned attribute id-aa-signatureTimeStampToken.
function timeStampToken(der) {
  const TOKEN_OID = Buffer.from('2a864886f70d010910020e', 'hex'); // 1.2.840.113549.1.9.16.2.14
  const read = (at) => {
    let len = der[at + 1];
    let body = at + 2;
    if (len & 0x80) {
      const n = len & 0x7f;
      len = 0;
      for (let i = 0; i < n; i++) len = len * 256 + der[body + i];
      body += n;
    }
    return { tag: der[at], start: at, body, end: body + len };
  };
  const search = (from, to) => {
    for (let at = from; at < to;) {
      const node = read(at);
      if (node.tag === 0x06 && der.subarray(node.body, node.end).equals(TOKEN_OID)) {
        const values = read(node.end); // SET OF the token
        const token = read(values.body);
        return der.subarray(token.start, token.end);
      }
      if (node.tag & 0x20) {
        const found = search(node.body, node.end);
        if (found) return found;
      }
      at = node.end;
    }
    return null;
  };
  return search(0, der.length);
}

// What openssl says of a CMS form: the message verifies with -cades, and for
// CAdES-T the genTime of the token it carries.
function checkCades(signatureB64, content, { stamped }) {
  const dir = fs.mkdtempSync(path.join(world.root, 'cades-'));
  const file = path.join(dir, 'content.bin');
  const sig = path.join(dir, 'sig.p7s');
  const ca = path.join(dir, 'ca.pem');
  fs.writeFileSync(file, content);
  fs.writeFileSync(sig, Buffer.from(signatureB64, 'base64'));
  fs.writeFileSync(ca, openssl(['x509', '-inform', 'DER'], { input: certDer }).stdout);
  const r = openssl(['cms', '-verify', '-cades', '-engine', 'gost', '-binary', '-inform', 'DER', '-in', sig,
                     '-content', file, '-CAfile', ca, '-purpose', 'any', '-out', '/dev/null'], { encoding: 'utf8' });
  const result = { ok: r.status === 0, output: `${r.stdout}${r.stderr}` };
  const token = timeStampToken(Buffer.from(signatureB64, 'base64'));
  if (stamped && token) {
    const tok = path.join(dir, 'token.der');
    fs.writeFileSync(tok, token);
    const text = openssl(['ts', '-reply', '-token_in', '-in', tok, '-text'],
                         { encoding: 'utf8', env: { ...process.env, OPENSSL_CONF: path.join(tsa.dir, 'openssl.cnf') } });
    const m = /^Time stamp: (.+)$/m.exec(text.stdout);
    result.genTime = m ? new Date(m[1]) : null;
  }
  result.token = token !== null;
  return result;
}

test('each form the page offers is the form signed, and CAdES-T shows the authority\'s time', async (t) => {
  await openDemo();
  await openContainer();
  const content = crypto.randomBytes(3000);
  const small = path.join(world.root, 'contract.pdf');
  fs.writeFileSync(small, content);
  await page.setInputFiles('#file', small);
  const offered = await page.$$eval('#form option', (os) => os.map((o) => o.value));
  assert.deepEqual(offered, ['RAW', 'PKCS#7', 'CAdES-BES', 'CAdES-T']);
  for (const form of offered) {
    await t.test(form, async () => {
      await page.selectOption('#form', form);
      const before = Date.now();
      const r = await act('#sign');
      assert.equal(r.code, null, r.text);
      const b64 = await page.inputValue('#signature');
      assert.equal(await page.getAttribute('#save', 'download'), `contract.pdf.${form === 'RAW' ? 'sig' : 'p7s'}`);
      const shown = await page.getAttribute('#stampTime', 'datetime');
      let cades = null;
      if (form === 'RAW') {
        const checked = verifySignatures(world, { certDer, content, rawB64: b64 });
        assert.ok(checked.raw.ok, checked.raw.output);
      } else if (form === 'PKCS#7') {
        const checked = verifySignatures(world, { certDer, content, pkcs7B64: b64 });
        assert.ok(checked.pkcs7.ok, checked.pkcs7.output);
      } else {
        cades = checkCades(b64, content, { stamped: form === 'CAdES-T' });
        assert.ok(cades.ok, cades.output);
        assert.equal(cades.token, form === 'CAdES-T', 'a time-stamp token only in CAdES-T');
      }
      if (form !== 'CAdES-T') {
        assert.equal(shown, null);
        assert.equal(await page.textContent('#stampTime'), '—');
        return;
      }
      // The time the page shows is the token's own (to the second openssl prints), within the signing.
      assert.ok(cades.genTime && !Number.isNaN(cades.genTime.getTime()), 'openssl read no time from the token');
      const seconds = (d) => Math.floor(d.getTime() / 1000);
      assert.equal(seconds(new Date(shown)), seconds(cades.genTime), `shown ${shown}`);
      assert.ok(seconds(cades.genTime) >= Math.floor(before / 1000) - 1 &&
                seconds(cades.genTime) <= Math.floor(Date.now() / 1000) + 1, `token time ${cades.genTime.toISOString()}`);
      assert.match(r.text, /time stamp/);
    });
  }
});

test('a time-stamp authority that refuses: nothing is signed, and the page says so beside Sign', async () => {
  await openDemo();
  await openContainer();
  const small = path.join(world.root, 'refused.pdf');
  fs.writeFileSync(small, 'to be stamped');
  await page.setInputFiles('#file', small);
  await page.selectOption('#form', 'CAdES-T');
  await tsa.mode('rejected');
  try {
    const r = await act('#sign');
    assert.equal(r.code, 'TSA_FAILED', r.text);
    assert.equal(r.text, 'Error time-stamp authority rejected the request');
    assert.match(r.advice, /time-stamp authority did not give a usable time stamp/);
    assert.deepEqual(r.others, []);
    assert.equal(await page.inputValue('#signature'), '');
    assert.equal(await page.getAttribute('#save', 'aria-disabled'), 'true');
  } finally {
    await tsa.mode('ok');
  }
});

test('several files signed at once: a line per file, each signature verifies', async () => {
  await openDemo();
  await openContainer();
  const contents = [crypto.randomBytes(100), crypto.randomBytes(70000), Buffer.from('third')];
  const files = contents.map((c, i) => {
    const f = path.join(world.root, `batch-${i}.txt`);
    fs.writeFileSync(f, c);
    return f;
  });
  await page.setInputFiles('#files', files);
  await page.selectOption('#form', 'PKCS#7');
  const confirmedBefore = confirmations;
  const r = await act('#signAll');
  assert.equal(r.code, null, `${r.text} ${r.advice}`);
  assert.equal(r.text, '3 of 3 signed.');
  const lines = await page.$$eval('#batchResults li', (ls) => ls.map((li) => {
    const a = li.querySelector('a');
    return { code: li.dataset.code ?? null, name: a?.download, signature: a?.dataset.signature };
  }));
  assert.deepEqual(lines.map((l) => [l.code, l.name]),
                   [[null, 'batch-0.txt.p7s'], [null, 'batch-1.txt.p7s'], [null, 'batch-2.txt.p7s']]);
  lines.forEach((l, i) => {
    const checked = verifySignatures(world, { certDer, content: contents[i], pkcs7B64: l.signature });
    assert.ok(checked.pkcs7.ok, `${i}: ${checked.pkcs7.output}`);
  });
  assert.equal(await page.$eval('#batchProgress', (b) => b.value), 1);
  assert.equal(confirmations - confirmedBefore, 1, 'one confirmation for the three files');
});

test('the demo\'s words: every key the page uses in both languages, with the same placeholders', async () => {
  const { STRINGS } = await import('../../demo/strings.js');
  const { ErrorCode } = await import('../../client/orvex-signer.js');
  const demoDir = path.join(repoRoot, 'demo');
  const html = fs.readFileSync(path.join(demoDir, 'index.html'), 'utf8');
  const js = fs.readFileSync(path.join(demoDir, 'demo.js'), 'utf8');
  const used = new Set([
    ...[...html.matchAll(/data-i18n="([^"]+)"/g)].map((m) => m[1]),
    ...[...js.matchAll(/\bt\('([^']+)'/g)].map((m) => m[1]),
    ...[...js.matchAll(/'(phase\w+)'/g)].map((m) => m[1]),
    ...[...html.matchAll(/<option value="([^"]+)" data-i18n="form/g)].map((m) => `form${m[1]}`),
  ]);
  const holes = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const lang of ['en', 'ru']) {
    for (const key of used) assert.equal(typeof STRINGS[lang][key], 'string', `${lang}: ${key}`);
  }
  assert.deepEqual(Object.keys(STRINGS.ru).sort(), Object.keys(STRINGS.en).sort());
  for (const [key, text] of Object.entries(STRINGS.en)) {
    if (typeof text === 'string') assert.deepEqual(holes(STRINGS.ru[key]), holes(text), key);
  }
  assert.deepEqual(Object.keys(STRINGS.ru.advice).sort(), Object.keys(STRINGS.en.advice).sort());
  // Every code the client documents that a person can act on has words.
  const silent = ['BAD_PARAMETER', 'BAD_REQUEST', 'BAD_ANSWER', 'PATH_REFUSED', 'URL_REFUSED', 'DOWNLOAD_FAILED',
                  'PROVIDER_ERROR', 'HOST_ERROR'];
  for (const code of Object.values(ErrorCode)) {
    if (!silent.includes(code)) assert.ok(STRINGS.en.advice[code], `no advice for ${code}`);
  }
});

// Last: it leaves the page's language stored for the site.
test('under a Russian browser the demo speaks Russian, beside the controls too; its switch goes back to English', async () => {
  const ru = await context.newPage();
  try {
    // What a browser whose first language is Russian sends and tells pages.
    const cdp = await context.newCDPSession(ru);
    await cdp.send('Emulation.setUserAgentOverride', {
      userAgent: await page.evaluate(() => navigator.userAgent), acceptLanguage: 'ru-RU,ru,en',
    });
    await ru.goto(server.url);
    await ru.waitForSelector('body[data-ready="true"]');
    assert.deepEqual(await ru.evaluate(() => navigator.languages.slice(0, 2)), ['ru-RU', 'ru']);
    assert.equal(await ru.getAttribute('html', 'lang'), 'ru');
    assert.equal(await ru.inputValue('#lang'), 'ru');
    assert.equal(await ru.textContent('#signBox legend'), '4. Подпишите файл');
    assert.deepEqual(await ru.$$eval('#form option', (os) => os.map((o) => o.textContent)),
                     ['простая подпись', 'отсоединённая PKCS#7', 'CAdES-BES', 'CAdES-T (со штампом времени)']);
    assert.equal(await ru.textContent('#sign'), 'Подписать');
    assert.equal(await ru.textContent('#pageStatus'),
                 `Расширение ${EXTENSION_VERSION} найдено. Выберите провайдер и покажите его контейнеры.`);
    // No text of the page is left in English (names, versions and form names aside).
    const { STRINGS } = await import('../../demo/strings.js');
    const english = await ru.$$eval('[data-i18n]', (els) => els.map((e) => [e.dataset.i18n, e.textContent]));
    const left = english.filter(([key, text]) => STRINGS.en[key] !== STRINGS.ru[key] && text === STRINGS.en[key]);
    assert.deepEqual(left, []);

    // An outcome in Russian, beside the control used.
    await ru.selectOption('#provider', PROVIDER_2012);
    const listed = await act('#list', ru);
    assert.match(listed.text, /^Найдено контейнеров: 1\./);
    await ru.fill('#pin', 'not-the-pin');
    const wrong = await act('#open', ru);
    assert.equal(wrong.code, 'WRONG_PIN');
    assert.match(wrong.advice, /^Неверный PIN-код\./);
    assert.deepEqual(wrong.others, []);

    // The switch: English at once, and kept on the next visit.
    await ru.selectOption('#lang', 'en');
    assert.equal(await ru.textContent('#signBox legend'), '4. Sign a file');
    assert.equal(await ru.getAttribute('html', 'lang'), 'en');
    await ru.reload();
    await ru.waitForSelector('body[data-ready="true"]');
    assert.equal(await ru.textContent('#sign'), 'Sign');
    assert.match(await ru.textContent('#pageStatus'), /^Extension .* found\./);
  } finally {
    await ru.evaluate(() => localStorage.clear()).catch(() => {});
    await ru.close();
  }
});
