// The extension's boundary where pages hand it work: files named by URL (where
// they may come from, how large, how long, how many at once, what a killed
// browser leaves behind), file content sent ahead in pieces, the wrong-PIN
// slowdown, and how the host's answers find their requests. In Chromium and
// in Firefox ESR, with the real host and provider behind them.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, closeWorld, createContainer, extensionDir, filesIn, makeWorld, processesUsing, register, verifySignatures,
  waitFor, writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { cancel, post, request, seenMessages, status } from './support/pagechannel.mjs';
import { firefoxPage, launchChromium, launchFirefox } from './support/browsers.mjs';
import { writeChromiumPolicy, writeFirefoxManagedStorage } from './support/policy.mjs';
import { downloadRoutes, writeReversingHost } from './support/downloads.mjs';
import { answerConsentMarionette } from './support/consent.mjs';
import { confirmEverySignature, confirmingFirefoxPage, waitConfirming } from './support/confirm.mjs';

const PIN = 'pin-boundary';
const OTHER_PIN = '4321';
const MiB = 1024 * 1024;
// The host's JSON reader: arrays and objects nest at most this deep, the root object being level 1.
const HOST_MAX_DEPTH = 512;

const sign = (extra = {}, options) => request('getSignature', {
  providerName: PROVIDER_2012, containerName: 'signer', password: PIN, ...extra }, options);
const byUrl = (fileUrl, extra = {}) => sign({}, { options: { fileUrl }, ...extra });
// Without a PIN: such requests do not wait for each other at the wrong-PIN gate.
const byUrlNoPin = (fileUrl) => request('getSignature', { providerName: PROVIDER_2012, containerName: 'signer' },
                                        { options: { fileUrl } });
const open = (pin) => request('openCryptoProvider', { providerName: PROVIDER_2012, containerName: 'other',
                                                      password: pin });
const list = (extra = {}) => request('getListContainer', { providerName: PROVIDER_2012, ...extra });
const WRONG = /^Error 0x(8010006B|8009000D) /;
// What tests/sign-file.html signs with.
const signFileQuery = new URLSearchParams({ provider: PROVIDER_2012, container: 'signer', pin: PIN });

/**
 * Wrong PINs, then a request that carries a password but verifies none (a
 * listing), then one more wrong PIN: the record must not have been cleared,
 * so the right PIN after them waits 2^(3-1) s. Resolves with that wait in ms.
 */
async function pinDelayAfterListing(send) {
  for (const pin of ['0000', '0001']) {
    const r = await send(open(pin));
    assert.match(r.answer?.data?.description ?? '', WRONG, JSON.stringify(r));
  }
  const listed = await send(list({ password: 'anything' }));
  assert.equal(listed.answer?.data?.result, 'success', JSON.stringify(listed));
  assert.match((await send(open('0002'))).answer?.data?.description ?? '', WRONG);
  const t0 = Date.now();
  const right = await send(open(OTHER_PIN));
  assert.equal(right.answer?.data?.result, 'success', JSON.stringify(right));
  return Date.now() - t0;
}

describe('Chromium', () => {
  let world, server, seen, browser, page, certDer, downloadsDir, wrapper, policy;
  let ORIGIN;
  const httpsOrigin = (name) => `https://${name}.test:${server.tlsPort}`;
  // The administrator's limit: small enough for a test, above the 65 MiB file the other tests sign.
  const LIMIT = 96 * MiB;

  before(async () => {
    world = makeWorld('boundary-chromium');
    certDer = createContainer(world, 'signer', PIN);
    createContainer(world, 'other', OTHER_PIN);
    wrapper = writeHostWrapper(world);
    register(world, wrapper);
    const r = downloadRoutes();
    seen = r.seen;
    server = await startTestServer(world, { tls: true, routes: r.routes });
    ORIGIN = `http://127.0.0.1:${server.port}`;
    downloadsDir = path.join(world.home, 'Downloads');
    policy = writeChromiumPolicy({ maxDownloadBytes: LIMIT });
    browser = await launchChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'),
                                            downloadsDir });
    confirmEverySignature(browser.context);
    page = await browser.context.newPage();
    await page.goto(`${ORIGIN}/tests/blank.html`);
    const pending = post(page, list());
    await browser.consent('always');
    assert.equal((await pending).answer?.data?.result, 'success');
  });

  after(async () => {
    policy?.remove?.();
    await closeWorld({ context: browser?.context, server, world });
  });

  test('a file given by URL is refused above the administrator\'s size limit, and the download goes', async (t) => {
    if (policy.reason) {
      t.skip(policy.reason);
      return;
    }
    await page.goto(`${ORIGIN}/tests/blank.html`);
    for (const route of ['/dl/endless', '/dl/declared']) {
      await t.test(route, async () => {
        const closed = seen.closed.length;
        const r = await post(page, byUrl(route, { timeoutMs: 60000 }), { timeoutMs: 90000 });
        assert.equal(r.code, 'TOO_LARGE', JSON.stringify(r));
        assert.match(r.error, new RegExp(`larger than ${LIMIT} bytes`));
        // The browser stopped reading, and nothing of it is left on disk.
        await waitFor(() => seen.closed.length > closed, 10000, 'the download to be stopped');
        await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the partial download to go');
      });
    }
  });

  test('a download\'s time counts against the request\'s timeoutMs', async () => {
    await page.goto(`${ORIGIN}/tests/blank.html`);
    const t0 = Date.now();
    const r = await post(page, byUrl('/dl/trickle', { timeoutMs: 2000 }), { timeoutMs: 20000 });
    assert.equal(r.code, 'TIMEOUT', JSON.stringify(r));
    assert.ok(Date.now() - t0 >= 1900, `timed out after ${Date.now() - t0} ms`);
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the partial download to go');
  });

  test('an origin downloads at most two files at once; the others wait their turn', async () => {
    await page.goto(`${ORIGIN}/tests/blank.html`);
    const before = seen.requests.length;
    const ids = ['turn-a', 'turn-b', 'turn-c'];
    const pending = ids.map((id) => post(page, byUrlNoPin(`/dl/trickle?${id}`), { id, timeoutMs: 60000 }));
    await waitFor(() => seen.requests.length - before >= 2, 10000, 'two downloads to start');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(seen.requests.length - before, 2, JSON.stringify(seen.requests.slice(before)));
    assert.equal(seen.open.get('/dl/trickle'), 2);
    // One ends: the waiting one starts.
    const first = seen.requests[before].path.split('?')[1];
    await cancel(page, first);
    await waitFor(() => seen.requests.length - before === 3, 10000, 'the third download to start');
    for (const id of ids) await cancel(page, id);
    assert.deepEqual((await Promise.all(pending)).map((r) => r.code), ['CANCELLED', 'CANCELLED', 'CANCELLED']);
    assert.equal(seen.most.get('/dl/trickle'), 2);
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the partial downloads to go');
  });

  test('file content is kept only for an allowed origin, and up to a total per tab', async (t) => {
    await t.test('pieces of an origin never asked are not kept', async () => {
      await page.goto(`${httpsOrigin('unasked')}/tests/blank.html`);
      assert.equal((await status(page)).status.site, 'prompt');
      await page.evaluate(() => window.postMessage({ type: 'orvex-data-signed-content', id: 'early', index: 0,
                                                     text: 'QUJD' }, location.origin));
      // The request that names them is what asks the user.
      const pending = post(page, sign({}, { options: { contentPieces: 1 } }), { id: 'early' });
      await browser.consent('once');
      const r = await pending;
      assert.equal(r.code, 'BAD_REQUEST', JSON.stringify(r));
      assert.match(r.error, /before this site was allowed/);
      // The mark a page acts on: the site is allowed now, the content must come again.
      assert.equal(r.resendContent, true);
      // Now that it is allowed, the same content is signed.
      await page.evaluate(() => window.postMessage({ type: 'orvex-data-signed-content', id: 'later', index: 0,
                                                     text: 'QUJD' }, location.origin));
      const again = await post(page, sign({}, { options: { contentPieces: 1 } }), { id: 'later' });
      assert.equal(again.answer?.data?.result, 'success', JSON.stringify(again));
      const checked = verifySignatures(world, { certDer, content: Buffer.from('ABC'), rawB64: again.answer.data.signature });
      assert.ok(checked.raw.ok, checked.raw.output);
    });

    await t.test('the frames of one tab together hold at most 128 MiB', async () => {
      await page.goto(`${ORIGIN}/tests/frames.html?src=/tests/blank.html&n=1`);
      const frame = await waitFor(() => page.frames().find((f) => f !== page.mainFrame() &&
                                                          f.url().endsWith('/tests/blank.html')), 10000, 'the frame');
      // 44 MiB of Base64 in 8 MiB pieces, under an id.
      const upload = (where, id) => where.evaluate((id) => {
        const piece = 'A'.repeat(8 * 1024 * 1024);
        const pieces = [piece, piece, piece, piece, piece, piece.slice(0, 4 * 1024 * 1024)];
        pieces.forEach((text, index) => window.postMessage({ type: 'orvex-data-signed-content', id, index, text },
                                                           location.origin));
        return pieces.length;
      }, id);
      const count = await upload(page, 'one');
      await upload(page, 'two');
      await upload(frame, 'three');
      const third = await post(frame, sign({}, { options: { contentPieces: count } }), { id: 'three' });
      assert.equal(third.code, 'TOO_LARGE', JSON.stringify(third).slice(0, 300));
      assert.match(third.error, /frames of this tab/);
      // Once the others are dropped there is room again.
      await cancel(page, 'one');
      await cancel(page, 'two');
      await frame.evaluate(() => window.postMessage({ type: 'orvex-data-signed-content', id: 'four', index: 0,
                                                      text: 'QUJD' }, location.origin));
      const fourth = await post(frame, sign({}, { options: { contentPieces: 1 } }), { id: 'four' });
      assert.equal(fourth.answer?.data?.result, 'success', JSON.stringify(fourth));
    });
  });

  test('a site\'s first signing of a chosen file asks the user once and is signed', async (t) => {
    // Five pieces of the client's 1 MiB, sent once the site is allowed.
    const content = crypto.randomBytes(4 * MiB + 7);
    const file = path.join(world.root, 'chosen.bin');
    fs.writeFileSync(file, content);
    for (const decision of ['once', 'deny']) {
      await t.test(decision, async () => {
        await page.goto(`${httpsOrigin(`first-${decision}`)}/tests/sign-file.html?${signFileQuery}`);
        await page.waitForSelector('body[data-ready="true"]');
        assert.equal((await status(page)).status.site, 'prompt');
        await page.setInputFiles('#file', file);
        await page.click('#sign');
        await browser.consent(decision);
        await page.waitForSelector('body[data-result]');
        const r = JSON.parse(await page.getAttribute('body', 'data-result'));
        if (decision === 'deny') {
          assert.equal(r.code, 'CONSENT_DENIED', JSON.stringify(r));
          // The request goes first: nothing of the file is read for a site that is not allowed.
          assert.deepEqual(r.phases, ['sending', 'consent']);
          return;
        }
        assert.deepEqual(r.phases, ['sending', 'consent', 'sending', 'confirm', 'signing'],
                         JSON.stringify(r));
        const checked = verifySignatures(world, { certDer, content, rawB64: r.signature });
        assert.ok(checked.raw.ok, checked.raw.output);
      });
    }
  });

  test('wrong PINs keep slowing the origin down whatever else carries a password', async () => {
    await page.goto(`${httpsOrigin('guesser')}/tests/blank.html`);
    const first = post(page, list());
    await browser.consent('once');
    assert.equal((await first).answer?.data?.result, 'success');
    const waited = await pinDelayAfterListing((body) => post(page, body));
    assert.ok(waited >= 3500, `the right PIN waited ${waited} ms`);
  });

  test('the host\'s answers find their requests by id', async (t) => {
    await page.goto(`${ORIGIN}/tests/blank.html`);
    // Arrays nested to `depth` levels in all, the request object being the first.
    const nested = (depth, id) => page.evaluate(({ depth, id }) => new Promise((resolve) => {
      let value = [];
      for (let i = 0; i < depth - 3; i++) value = [value];
      const body = { type: 'orvex-data-signed-request', id,
                     request: { contentId: id, data: { requestAction: 'getListContainer', nest: value } } };
      const timer = setTimeout(() => resolve({ noResponse: true }), 10000);
      window.addEventListener('message', function listener(e) {
        if (e.data?.id !== id || e.data.type !== 'orvex-data-signed-response') return;
        window.removeEventListener('message', listener);
        clearTimeout(timer);
        resolve({ code: e.data.code, contentId: e.data.answer?.contentId, result: e.data.answer?.data?.result });
      });
      window.postMessage(body, location.origin);
    }), { depth, id });
    await t.test('a request nested deeper than the host reads is refused, and the next one gets its own answer',
                 async () => {
      const deep = await nested(HOST_MAX_DEPTH + 1, 'deep');
      assert.equal(deep.code, 'BAD_REQUEST', JSON.stringify(deep));
      const next = list();
      const r = await post(page, next);
      assert.equal(r.answer?.contentId, next.request.contentId, JSON.stringify(r));
      assert.equal(r.answer?.data?.result, 'success');
    });
    await t.test('a request at the host\'s depth passes', async () => {
      const atLimit = await nested(HOST_MAX_DEPTH, 'at-limit');
      assert.deepEqual(atLimit, { code: undefined, contentId: 'at-limit', result: 'error' });
    });
    await t.test('a host that answers out of order', async () => {
      register(world, writeReversingHost(world));
      try {
        await page.goto(`${ORIGIN}/tests/blank.html`);
        const bodies = ['first', 'second'].map((tag) => list({ tag }));
        const rs = await Promise.all(bodies.map((b) => post(page, b)));
        assert.deepEqual(rs.map((r) => [r.answer?.contentId, r.answer?.data?.description]),
                         bodies.map((b) => [b.request.contentId, b.request.data.tag]));
      } finally {
        register(world, wrapper);
        await page.goto('about:blank');
      }
    });
  });
});

describe('Chromium, profiles of their own', () => {
  let world, server, browser, downloadsDir, userDataDir;

  before(async () => {
    world = makeWorld('boundary-restart');
    createContainer(world, 'signer', PIN);
    register(world, writeHostWrapper(world));
    server = await startTestServer(world, { routes: downloadRoutes().routes });
    downloadsDir = path.join(world.home, 'Downloads');
    userDataDir = path.join(world.home, '.config', 'chromium');
  });

  after(() => closeWorld({ context: browser?.context, server, world }));

  test('what a killed browser was downloading for a page is removed when it starts again', async () => {
    browser = await launchChromium(world, { userDataDir, downloadsDir });
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${server.port}/tests/blank.html`);
    post(page, byUrl('/dl/trickle'), { id: 'cut' }).catch(() => {});
    await browser.consent('always');
    await waitFor(async () => (await seenMessages(page)).some((m) => m.includes('"loaded"')), 20000,
                  'the download to make progress');
    // A moment for the browser to write the download into its list (the extension finds it there).
    await new Promise((r) => setTimeout(r, 1000));
    assert.notDeepEqual(filesIn(downloadsDir), []);
    const main = processesUsing(`--user-data-dir=${userDataDir}`).filter((pid) => {
      try {
        return !fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=');
      } catch {
        return false;
      }
    });
    assert.equal(main.length, 1, `the browser's main process: ${main}`);
    process.kill(main[0], 'SIGKILL');
    await browser.context.close().catch(() => {});
    await waitFor(() => processesUsing(userDataDir).length === 0, 20000, 'the killed browser to be gone');
    assert.notDeepEqual(filesIn(downloadsDir), [], 'the partial download is there after the kill');

    browser = await launchChromium(world, { userDataDir, downloadsDir });
    await waitFor(() => filesIn(downloadsDir).length === 0, 20000, 'the leftover download to go');
    await browser.context.close();
    browser = null;
  });

  test('only pieces that bring content keep an upload alive', async (t) => {
    // The extension with a short idle time, so that the test need not wait a minute.
    const copy = path.join(world.root, 'extension-idle');
    fs.cpSync(extensionDir, copy, { recursive: true });
    const common = path.join(copy, 'common.js');
    const text = fs.readFileSync(common, 'utf8');
    const changed = text.replace(/const UPLOAD_IDLE_MS = [^;]*;/, 'const UPLOAD_IDLE_MS = 1500;');
    assert.notEqual(changed, text, 'common.js names no UPLOAD_IDLE_MS');
    fs.writeFileSync(common, changed);
    const idleProfile = path.join(world.root, 'idle-profile');
    fs.cpSync(path.join(userDataDir, 'NativeMessagingHosts'), path.join(idleProfile, 'NativeMessagingHosts'),
              { recursive: true });
    browser = await launchChromium(world, { userDataDir: idleProfile, downloadsDir, extension: copy });
    confirmEverySignature(browser.context);
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${server.port}/tests/blank.html`);
    const first = post(page, list());
    await browser.consent('always');
    assert.equal((await first).answer?.data?.result, 'success');
    // A first piece, then one every 300 ms for 3 s: empty ones, or ones of content.
    const trickle = (id, text) => page.evaluate(({ id, text }) => new Promise((resolve) => {
      const send = (index, t) => window.postMessage({ type: 'orvex-data-signed-content', id, index, text: t },
                                                    location.origin);
      send(0, 'QUJD');
      let index = 1;
      const timer = setInterval(() => {
        send(index++, text);
        if (index > 10) {
          clearInterval(timer);
          resolve(index);
        }
      }, 300);
    }), { id, text });
    await t.test('empty pieces', async () => {
      const count = await trickle('empty', '');
      const r = await post(page, sign({}, { options: { contentPieces: count } }), { id: 'empty' });
      assert.equal(r.code, 'BAD_REQUEST', JSON.stringify(r));
    });
    await t.test('pieces of content', async () => {
      const count = await trickle('full', 'QUJD');
      const r = await post(page, sign({}, { options: { contentPieces: count } }), { id: 'full' });
      assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
    });
  });
});

describe('Firefox', () => {
  let world, server, seen, ff, page, certDer, downloadsDir;
  let SIGNING, FOREIGN, GUESSER, FIRST;
  const LIMIT = 4 * MiB;
  const content = crypto.randomBytes(MiB + 5);

  before(async () => {
    world = makeWorld('boundary-firefox');
    downloadsDir = path.join(world.root, 'downloads');
    fs.mkdirSync(downloadsDir);
    certDer = createContainer(world, 'signer', PIN);
    createContainer(world, 'other', OTHER_PIN);
    register(world, writeHostWrapper(world));
    const r = downloadRoutes();
    seen = r.seen;
    server = await startTestServer(world, { tls: true, routes: r.routes });
    SIGNING = `http://127.0.0.1:${server.port}`;
    FOREIGN = `http://localhost:${server.port}`;
    GUESSER = `https://127.0.0.1:${server.tlsPort}`;
    // Never asked, not on the policy's list.
    FIRST = `https://localhost:${server.tlsPort}`;
    fs.writeFileSync(path.join(server.fixtureDir, 'content.bin'), content);
    writeFirefoxManagedStorage(world, { allowedSites: [SIGNING, GUESSER], maxDownloadBytes: LIMIT });
    ff = await launchFirefox(world, { downloadsDir });
    page = confirmingFirefoxPage(firefoxPage(ff.marionette), ff.marionette, ff.mainWindow);
  });

  after(async () => {
    await ff?.stop();
    await server?.close();
    await closeWorld({ world });
  });

  const at = (origin) => ff.marionette.navigate(`${origin}/tests/blank.html`);

  test('Firefox fetches a file by URL with the page\'s own cookies and follows no redirect', async (t) => {
    await at(SIGNING);
    await t.test('a plain file, both ways', async () => {
      for (const type of ['RAW', 'PKCS#7']) {
        const r = await page.post(sign({ signatureType: type }, { options: { fileUrl: '/fixture/content.bin' } }));
        assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
        assert.deepEqual([...new Set(r.progress)], ['downloading', 'confirm', 'sent']);
        const checked = verifySignatures(world, { certDer, content, ...(type === 'RAW'
          ? { rawB64: r.answer.data.signature } : { pkcs7B64: r.answer.data.signature }) });
        const v = checked.raw ?? checked.pkcs7;
        assert.ok(v.ok, v.output);
        await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the downloaded file to go');
      }
    });
    await t.test('a file behind the page\'s own session cookie', async () => {
      await ff.marionette.run('document.cookie = "session=bob-1234; path=/";');
      const r = await page.post(sign({}, { options: { fileUrl: '/dl/private' } }));
      assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
      const checked = verifySignatures(world, { certDer, content: Buffer.from('document of session=bob-1234\n'),
                                                rawB64: r.answer.data.signature });
      assert.ok(checked.raw.ok, checked.raw.output);
      await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the downloaded file to go');
    });
    await t.test('redirected to another origin: refused before that origin is asked', async () => {
      // The other origin's own page gives it a session, as a site the user is logged in to would.
      await at(FOREIGN);
      await ff.marionette.run('document.cookie = "session=alice-4711; path=/";');
      await at(SIGNING);
      const before = seen.requests.length;
      const to = `${FOREIGN}/dl/statement`;
      const r = await page.post(sign({ signatureType: 'PKCS#7' },
                                     { options: { fileUrl: `/redirect?to=${encodeURIComponent(to)}` } }));
      assert.equal(r.code, 'URL_REFUSED', JSON.stringify(r));
      assert.deepEqual(seen.requests.slice(before).filter((q) => q.path === '/dl/statement'), []);
      await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'no file to be left');
    });
  });

  test('Firefox: a file above the administrator\'s size limit is refused, and nothing is left', async (t) => {
    await at(SIGNING);
    for (const route of ['/dl/endless', '/dl/declared']) {
      await t.test(route, async () => {
        const closed = seen.closed.length;
        const r = await page.post(byUrl(route, { timeoutMs: 60000 }), 60000);
        assert.equal(r.code, 'TOO_LARGE', JSON.stringify(r));
        assert.match(r.error, new RegExp(`larger than ${LIMIT} bytes`));
        await waitFor(() => seen.closed.length > closed, 10000, 'the download to be stopped');
        await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'nothing to be left');
      });
    }
  });

  test('Firefox: a download\'s time counts against timeoutMs, and two run at once per origin', async (t) => {
    await at(SIGNING);
    await t.test('timeoutMs', async () => {
      const t0 = Date.now();
      const r = await page.post(byUrl('/dl/trickle', { timeoutMs: 2000 }), 20000);
      assert.equal(r.code, 'TIMEOUT', JSON.stringify(r));
      assert.ok(Date.now() - t0 >= 1900);
      await waitFor(() => seen.open.get('/dl/trickle') === 0, 10000, 'the download to be stopped');
    });
    await t.test('two at once', async () => {
      const before = seen.requests.length;
      const ids = [];
      for (const n of [1, 2, 3]) ids.push(await page.start(byUrlNoPin(`/dl/trickle?${n}`)));
      await waitFor(() => seen.requests.length - before >= 2, 10000, 'two downloads to start');
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(seen.requests.length - before, 2, JSON.stringify(seen.requests.slice(before)));
      await page.cancel(ids[0]);
      await waitFor(() => seen.requests.length - before === 3, 10000, 'the third download to start');
      for (const id of ids) await page.cancel(id);
      for (const id of ids) assert.equal((await page.result(id)).code, 'CANCELLED');
      assert.equal(seen.most.get('/dl/trickle'), 2);
    });
  });

  test('Firefox: a site\'s first signing of a chosen file asks the user once and is signed', async () => {
    const chosen = crypto.randomBytes(4 * MiB + 7);
    const file = path.join(world.root, 'chosen.bin');
    fs.writeFileSync(file, chosen);
    const { marionette } = ff;
    const element = async (css) => {
      const el = await marionette.command('WebDriver:FindElement', { using: 'css selector', value: css });
      return Object.values(el.value ?? el)[0];
    };
    await marionette.navigate(`${FIRST}/tests/sign-file.html?${signFileQuery}`);
    await waitFor(() => marionette.run('return document.body.dataset.ready === "true";'), 10000, 'the page');
    await marionette.command('WebDriver:ElementSendKeys', { id: await element('#file'), text: file });
    await marionette.command('WebDriver:ElementClick', { id: await element('#sign') });
    await marionette.switchToWindow((url) => url.startsWith('moz-extension://') && url.includes('/consent.html?'));
    await answerConsentMarionette(marionette, 'once', waitFor);
    await marionette.command('WebDriver:SwitchToWindow', { handle: ff.mainWindow });
    const r = JSON.parse(await waitConfirming(marionette, ff.mainWindow,
                                              () => marionette.run('return document.body.dataset.result ?? null;'),
                                              30000, 'the signature'));
    assert.deepEqual(r.phases, ['sending', 'consent', 'sending', 'confirm', 'signing'],
                     JSON.stringify(r));
    const checked = verifySignatures(world, { certDer, content: chosen, rawB64: r.signature });
    assert.ok(checked.raw.ok, checked.raw.output);
  });

  test('Firefox: wrong PINs keep slowing the origin down whatever else carries a password', async () => {
    await at(GUESSER);
    const waited = await pinDelayAfterListing((body) => page.post(body));
    assert.ok(waited >= 3500, `the right PIN waited ${waited} ms`);
  });
});
