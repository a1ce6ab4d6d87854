// The host in Debian's Chromium: the extension loaded unpacked, the host
// registered with orvex-register in the test's own user data directory, the
// demo page served on localhost, signatures checked with openssl.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, createContainer, extensionDir, findExecutable, loadPlaywright, makeWorld,
  hostProcesses, processesUsing, register, verifySignatures, waitFor, writeHostWrapper, writeScript,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';

const PIN = '12345678';
let world, server, context, page, wrapper, certDer;

before(async () => {
  world = makeWorld('chromium');
  certDer = createContainer(world, 'alpha', PIN, 'CN=Иван Тестов,O=Orvex');
  createContainer(world, 'bravo', '4321');
  wrapper = writeHostWrapper(world);
  register(world, wrapper);
  server = await startTestServer(world);
  const { chromium } = loadPlaywright();
  context = await chromium.launchPersistentContext(path.join(world.home, '.config', 'chromium'), {
    executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
    headless: true,
    env: world.env(),
    timeout: 60000,
    args: [
      `--disable-extensions-except=${extensionDir}`,
      `--load-extension=${extensionDir}`,
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
    ],
  });
  context.setDefaultTimeout(60000);
  page = await context.newPage();
});

after(async () => {
  await context?.close().catch(() => {});
  await server?.close();
  // Closing the browser closes every port, so every host it started exits.
  if (!world) return;
  try {
    await waitFor(() => processesUsing(world.root).length === 0, 20000,
                  'the browser and the hosts it started to exit');
  } finally {
    for (const pid of processesUsing(world.root)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    world.remove();
  }
});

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
    error: (await page.getAttribute('#status', 'class')) === 'error',
  };
}

// Runs one client call in the page with its own OrvexSigner; resolves with
// { value } or { error }.
function clientCall(method, args, options = {}) {
  return page.evaluate(async ({ method, args, options }) => {
    const { OrvexSigner } = await import('/client/orvex-signer.js');
    const signer = new OrvexSigner(options);
    try {
      return { value: await signer[method](...args) };
    } catch (e) {
      return { error: e.message };
    } finally {
      signer.dispose();
    }
  }, { method, args, options });
}

test('the demo page lists, opens, shows the certificate and signs a file both ways', async () => {
  await openDemo();
  assert.match(await page.textContent('#status'), /Extension 0\.1\.0 found/);

  await page.selectOption('#provider', PROVIDER_2012);
  let r = await act('#list');
  assert.equal(r.error, false, r.text);
  const names = await page.$$eval('#container option', (os) => os.map((o) => o.value));
  assert.deepEqual([...names].sort(), ['alpha', 'bravo']);

  await page.selectOption('#container', 'alpha');
  await page.fill('#pin', PIN);
  r = await act('#open');
  assert.equal(r.error, false, r.text);
  assert.match(await page.textContent('#handle'), /^handle \d+$/);

  r = await act('#cert');
  assert.equal(r.error, false, r.text);
  assert.equal(await page.textContent('#subject'), 'CN=Иван Тестов, O=Orvex');
  const notAfter = new Date(await page.textContent('#notAfter'));
  const notBefore = new Date(await page.textContent('#notBefore'));
  assert.ok(notBefore < new Date() && new Date() < notAfter, `${notBefore} .. ${notAfter}`);

  // Several MiB, so the request crosses from the page to the background in pieces.
  const content = crypto.randomBytes(9 * 1024 * 1024 + 7);
  const file = path.join(world.root, 'document.bin');
  fs.writeFileSync(file, content);
  await page.setInputFiles('#file', file);

  // Both signatures use the handle opened above; only the kept-open host knows it.
  r = await act('#signRaw');
  assert.equal(r.error, false, r.text);
  const rawB64 = await page.inputValue('#signature');
  r = await act('#signPkcs7');
  assert.equal(r.error, false, r.text);
  const pkcs7B64 = await page.inputValue('#signature');

  const checked = verifySignatures(world, { certDer, content, rawB64, pkcs7B64 });
  assert.ok(checked.raw.ok, checked.raw.output);
  assert.ok(checked.pkcs7.ok, checked.pkcs7.output);

  r = await act('#close');
  assert.equal(r.error, false, r.text);
  assert.equal(await page.textContent('#handle'), '');
});

test('without the extension the demo page says so', async () => {
  const { chromium } = loadPlaywright();
  const bare = await chromium.launch({
    executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
    headless: true,
    env: world.env(),
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run',
           '--disable-gpu'],
  });
  try {
    const p = await bare.newPage();
    await p.goto(server.url);
    await p.waitForSelector('body[data-ready="true"]');
    assert.equal(await p.textContent('#status'),
                 'The Orvex Data Signed extension is not installed or is not enabled for this page.');
    assert.equal(await p.getAttribute('#status', 'class'), 'error');
  } finally {
    await bare.close();
  }
});

test('a wrong PIN shows the provider\'s error text', async () => {
  await openDemo();
  await page.selectOption('#provider', PROVIDER_2012);
  await act('#list');
  await page.selectOption('#container', 'alpha');
  await page.fill('#pin', 'not-the-pin');
  const r = await act('#open');
  assert.equal(r.error, true);
  assert.match(r.text, /^Error 0x[0-9A-F]+ - /);
  assert.equal(await page.textContent('#handle'), '');
});

test('requests sent at once get their own answers', async () => {
  await openDemo();
  // The host answers in order; each answer must reach the call that asked.
  const results = await page.evaluate(async (providers) => {
    const { OrvexSigner } = await import('/client/orvex-signer.js');
    const signer = new OrvexSigner();
    return Promise.all(providers.map((p) => signer.listContainers(p).then(
      (names) => names.sort().join(','), (e) => e.message)));
  }, [PROVIDER_2012, 'No Such Provider', PROVIDER_2012, '']);
  assert.deepEqual(results, [
    'alpha,bravo',
    'Bad parameter providerName in action getListContainer',
    'alpha,bravo',
    'Bad parameter providerName in action getListContainer',
  ]);
});

test('each page has its own host, which ends when the page goes away', async () => {
  await openDemo();
  // The host of the page this one replaced is on its way out.
  await waitFor(() => hostProcesses(world).length === 0, 20000, 'earlier hosts to exit');
  const other = await context.newPage();
  try {
    await other.goto(server.url);
    await other.waitForSelector('body[data-ready="true"]');
    const opened = await clientCall('openProvider', [{ providerName: PROVIDER_2012,
                                                       containerName: 'alpha', password: PIN }]);
    assert.equal(typeof opened.value, 'number', opened.error);
    const list = await other.evaluate(async () => {
      const { OrvexSigner } = await import('/client/orvex-signer.js');
      return new OrvexSigner().listContainers('Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider');
    });
    assert.equal(list.length, 2);
    assert.equal(hostProcesses(world).length, 2);
    // The handle belongs to the first page's host: its certificate comes from there.
    const cert = await clientCall('getCertificate', [{ providerName: PROVIDER_2012,
                                                       handle: opened.value }]);
    assert.deepEqual(Buffer.from(cert.value, 'base64'), certDer);
  } finally {
    await other.close();
  }
  await page.goto('about:blank');
  await waitFor(() => hostProcesses(world).length === 0, 20000, 'both hosts to exit');
});

// Posts one request straight to the extension's content script, as any page
// may, and resolves with its { answer } or { error }. The request is built in
// the page: `padding` bytes of UTF-8 in data.contentFile make its serialized
// length exactly `bytes`.
function rawRequest(bytes, padChar, requestAction) {
  return page.evaluate(({ bytes, padChar, requestAction }) => new Promise((resolve) => {
    const request = { contentId: 'raw', data: { requestAction, contentFile: '' } };
    const overhead = new TextEncoder().encode(JSON.stringify(request)).length;
    const unit = new TextEncoder().encode(padChar).length;
    const fill = bytes - overhead;
    request.data.contentFile = padChar.repeat(Math.floor(fill / unit)) + 'a'.repeat(fill % unit);
    const id = `raw-${Math.random()}`;
    const listener = (event) => {
      if (event.data?.type !== 'orvex-data-signed-response' || event.data.id !== id) return;
      window.removeEventListener('message', listener);
      resolve(event.data.error !== undefined ? { error: event.data.error }
                                             : { answer: event.data.answer });
    };
    window.addEventListener('message', listener);
    window.postMessage({ type: 'orvex-data-signed-request', id, request }, window.location.origin);
  }), { bytes, padChar, requestAction });
}

test('requests are passed to the host up to just under 64 MiB of UTF-8', async (t) => {
  const MiB64 = 64 * 1024 * 1024;
  // An action the host does not know ignores contentFile, so the host's
  // answer stays small however large the request.
  const cases = [
    { name: 'one byte under the limit reaches the host', bytes: MiB64 - 1, pad: 'a',
      expect: { answer: { contentId: 'raw', data: { description: 'Unknow request action x',
                                                    requestAction: 'x', result: 'error' } } } },
    // Two bytes a character: half as many characters as bytes, so a check
    // of the string's length instead of its UTF-8 length lets it through.
    { name: 'exactly 64 MiB of two-byte characters is refused', bytes: MiB64, pad: 'я',
      error: /64 MiB or larger/ },
  ];
  await openDemo();
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await rawRequest(c.bytes, c.pad, 'x');
      if (c.error) assert.match(r.error ?? '', c.error, JSON.stringify(r).slice(0, 300));
      else assert.deepEqual(r, c.expect);
    });
  }
  // The session still works afterwards.
  const list = await clientCall('listContainers', [PROVIDER_2012]);
  assert.deepEqual([...list.value].sort(), ['alpha', 'bravo']);
});

test('an answer of 1 MiB or more ends the connection with the browser\'s error', async () => {
  await openDemo();
  // The host echoes every data member but contentFile, so a large custom
  // member makes a large answer.
  const r = await page.evaluate(async () => {
    const { OrvexSigner } = await import('/client/orvex-signer.js');
    const signer = new OrvexSigner();
    try {
      await signer.request({ requestAction: 'getListContainer', note: 'n'.repeat(1024 * 1024) });
      return 'answered';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(r, 'Error when communicating with the native messaging host.');
  // The next request starts a new host.
  const list = await clientCall('listContainers', [PROVIDER_2012]);
  assert.deepEqual([...list.value].sort(), ['alpha', 'bravo']);
});

test('host failures reach the page as clear errors', async (t) => {
  // Reads its input to the end but never answers; its output stays open.
  const mute = writeScript(world, 'mute-host', '#!/bin/sh\nexec 3>&1\ncat >/dev/null\n');
  // Takes the request's length, then exits without answering.
  const quitter = writeScript(world, 'quitting-host',
                              '#!/bin/sh\ndd bs=4 count=1 >/dev/null 2>&1\nexit 3\n');
  const cases = [
    { name: 'host not registered', setup: () => register(world, null),
      call: ['listContainers', [PROVIDER_2012]], error: 'Specified native messaging host not found.' },
    { name: 'extension not allowed by the manifest',
      setup: () => register(world, wrapper, ['--extension-id', 'a'.repeat(32)]),
      call: ['listContainers', [PROVIDER_2012]],
      error: 'Access to the specified native messaging host is forbidden.' },
    { name: 'host exits at once', setup: () => register(world, quitter),
      call: ['listContainers', [PROVIDER_2012]], error: 'Native host has exited.' },
    { name: 'host never answers', setup: () => register(world, mute),
      call: ['listContainers', [PROVIDER_2012]], options: { timeoutMs: 2000 },
      error: 'The signing host sent no answer within 2 s.' },
    // The second request waits behind the first and is then timed on its own.
    { name: 'host never answers two requests', setup: () => register(world, mute),
      call: ['listContainers', [PROVIDER_2012]], options: { timeoutMs: 2000 }, twice: true,
      error: 'The signing host sent no answer within 2 s.' },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        c.setup();
        await openDemo(); // a new page, so a new connection reads the manifest anew
        if (c.twice) {
          const rs = await Promise.all([clientCall(...c.call, c.options),
                                        clientCall(...c.call, c.options)]);
          assert.deepEqual(rs, [{ error: c.error }, { error: c.error }]);
        } else {
          assert.deepEqual(await clientCall(...c.call, c.options), { error: c.error });
        }
      });
    }
  } finally {
    register(world, wrapper);
  }
  await openDemo();
  const list = await clientCall('listContainers', [PROVIDER_2012]);
  assert.deepEqual([...list.value].sort(), ['alpha', 'bravo']);
});
