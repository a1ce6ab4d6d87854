// What the person signing sees and decides: the extension's confirmation
// window for every signature (the site, the certificate that signs, what is
// signed, the form), the PIN typed in it (wrong, blocked, empty), batches
// under one confirmation and one PIN, the keyboard, and a page's provider
// handle that outlived its host. In Chromium and Firefox ESR, with the real
// host and provider behind a proxy that logs which actions reach the host;
// signatures checked with openssl.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, closeWorld, createContainer, hostProcesses, makeWorld, openssl, register, verifySignatures, waitFor,
  writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsent, answerConsentMarionette } from './support/consent.mjs';
import { post, request } from './support/pagechannel.mjs';
import { extensionWindows, firefoxPage, launchFirefox, startChromium } from './support/browsers.mjs';
import { writeFirefoxManagedStorage } from './support/policy.mjs';
import { answerConfirmation, readConfirmation } from './support/confirm.mjs';
import { writeProxyHost } from './support/proxyhost.mjs';

const PIN = 'pin-confirm';
const SUBJECT = 'CN=Пётр Подписантов,O=Orvex Test';
// The PIN tries a container has in these tests (the provider's settings).
const RETRIES = 3;
const sha256 = (b) => crypto.createHash('sha256').update(b).digest();
const grouped = (hex) => hex.replace(/(.{4})(?=.)/g, '$1 ');
const bytesText = (n) => `${new Intl.NumberFormat('en').format(n)} bytes`;

/** A world with the containers, the proxy in front of the host, and the test server. */
async function makeSetup(prefix) {
  const world = makeWorld(prefix);
  const certDer = createContainer(world, 'signer', PIN, SUBJECT);
  createContainer(world, 'tries', PIN);
  createContainer(world, 'blocked', PIN);
  fs.writeFileSync(path.join(world.csp, 'settings.conf'), `pin-retries ${RETRIES}\n`);
  const proxy = writeProxyHost(world, writeHostWrapper(world));
  register(world, proxy.file);
  const server = await startTestServer(world, { tls: true });
  return { world, certDer, proxy, server };
}

describe('Chromium', () => {
  let world, certDer, proxy, server, context, page, ORIGIN;
  const windows = extensionWindows();
  const nextWindow = (name) => windows.next(name);

  before(async () => {
    ({ world, certDer, proxy, server } = await makeSetup('confirm-chromium'));
    // A subdomain, so that the window shows the registrable domain apart.
    ORIGIN = `https://sign.bank.test:${server.tlsPort}`;
    context = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), windows });
    page = await context.newPage();
    await page.goto(`${ORIGIN}/tests/blank.html`);
    const pending = post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
    await answerConsent(await nextWindow('consent.html'), 'always');
    assert.equal((await pending).answer?.data?.result, 'success');
  });

  after(() => closeWorld({ context, server, world }));

  const key = { providerName: PROVIDER_2012, containerName: 'signer' };
  const signing = (data, options) => request('getSignature', { ...key, password: PIN, ...data },
                                             options ? { options } : {});
  const signedActions = () => proxy.actions().filter((a) => a.startsWith('getSignature'));

  test('the window names the site, the certificate and what is signed, for a file, content and a digest', async (t) => {
    const content = crypto.randomBytes(3000);
    fs.writeFileSync(path.join(server.fixtureDir, 'report 2026.pdf'), content);
    const digest = openDigest(world, content);
    const fingerprint = grouped(sha256(content).subarray(0, 8).toString('hex'));
    const cases = [
      { name: 'a file by URL: its name and size', body: signing({ signatureType: 'PKCS#7' },
                                                            { fileUrl: '/fixture/report%202026.pdf' }),
        kind: 'file', facts: ['report 2026.pdf', bytesText(3000)], form: /^PKCS#7/, verify: 'pkcs7' },
      { name: 'content with the page\'s file name: name, size and fingerprint',
        body: signing({ contentFile: content.toString('base64') }, { fileName: 'договор\u202e.pdf' }),
        kind: 'content', facts: ['договор .pdf', `${bytesText(3000)}, SHA-256 begins ${fingerprint}`],
        form: /^bare signature/, verify: 'raw' },
      { name: 'content alone: size and fingerprint', body: signing({ contentFile: content.toString('base64') }),
        kind: 'content', facts: [`${bytesText(3000)}, SHA-256 begins ${fingerprint}`], form: /^bare signature/,
        verify: 'raw' },
      { name: 'a digest: the digest itself', body: signing({ digest: digest.toString('base64') }),
        kind: 'digest', facts: [grouped(digest.toString('hex'))], form: /^bare signature/, verify: 'raw' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const pending = post(page, c.body);
        const w = await nextWindow('sign.html');
        const shown = await readConfirmation(w);
        assert.equal(shown.site, 'bank.test');
        assert.equal(shown.origin, ORIGIN);
        assert.equal(shown.subject, 'CN=Пётр Подписантов, O=Orvex Test');
        assert.equal(shown.issuer, 'CN=Пётр Подписантов, O=Orvex Test');
        assert.match(shown.validity, new RegExp(`from .*${new Date().getFullYear()}.* until `));
        assert.equal(shown.documents.length, 1);
        assert.equal(shown.documents[0].kind, c.kind);
        for (const f of c.facts) assert.ok(shown.documents[0].text.includes(f), `"${shown.documents[0].text}" lacks "${f}"`);
        assert.match(shown.form, c.form);
        assert.equal(shown.pinShown, false);
        // Nothing is signed before the user says so.
        const before = signedActions().length;
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(signedActions().length, before);
        await answerConfirmation(w, 'sign');
        const r = await pending;
        assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r).slice(0, 400));
        assert.ok(r.progress.includes('confirm'), r.progress.join());
        const checked = verifySignatures(world, { certDer, content, ...(c.verify === 'raw'
          ? { rawB64: r.answer.data.signature } : { pkcs7B64: r.answer.data.signature }) });
        const v = checked.raw ?? checked.pkcs7;
        assert.ok(v.ok, v.output);
      });
    }
  });

  test('the pong names the batch and confirmation features', async () => {
    const pong = await post(page, {}, { type: 'orvex-data-signed-ping' });
    assert.deepEqual(pong.features, ['contentPieces', 'batch', 'confirmation', 'documentPieces']);
  });

  test('Sign takes no click and no Enter as the window comes back to the front or into sight', async () => {
    const before = signedActions().length;
    const pending = post(page, signing({ contentFile: 'YWJj' }));
    const w = await nextWindow('sign.html');
    for (const [away, back] of [['blur', 'focus'], ['hidden', 'visible']]) {
      await w.waitForSelector('body[data-armed="true"]');
      // The page times its request (or covers the window and uncovers it) to the user's click or key
      // meant for something else: they land at once, in one go however busy the machine.
      const taken = await w.evaluate(([away, back]) => {
        const visibility = (state) => {
          Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        };
        if (away === 'blur') window.dispatchEvent(new FocusEvent('blur'));
        else visibility(away);
        if (back === 'focus') window.dispatchEvent(new FocusEvent('focus'));
        else visibility(back);
        document.getElementById('sign').click();
        document.getElementById('dialog').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        document.getElementById('form').requestSubmit();
        return document.body.dataset.armed === 'true' || document.body.dataset.busy === 'true';
      }, [away, back]);
      assert.equal(taken, false, `Sign was taken right after ${back}`);
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(w.isClosed(), false);
      assert.equal(signedActions().length, before, `signed right after ${back}`);
    }
    await answerConfirmation(w, 'sign');
    assert.equal((await pending).answer?.data?.result, 'success');
  });

  test('Cancel, Escape or closing the window refuses with SIGNING_CANCELLED and signs nothing', async (t) => {
    for (const how of ['cancel', 'close', 'Escape']) {
      await t.test(how, async () => {
        const before = signedActions().length;
        const pending = post(page, signing({ contentFile: 'YWJj' }));
        const w = await nextWindow('sign.html');
        if (how === 'Escape') await w.keyboard.press('Escape');
        else await answerConfirmation(w, how);
        const r = await pending;
        assert.equal(r.code, 'SIGNING_CANCELLED', JSON.stringify(r));
        assert.equal(r.answer, undefined);
        assert.equal(signedActions().length, before, 'a signature request reached the host');
      });
    }
  });

  /**
   * Posts a batch (content pieces of item k first, under `${id}:${k}`); resolves with its final message,
   * or { noResponse } after `waitMs`.
   */
  function postBatch(body, { pieces = {}, id = `batch-${crypto.randomUUID()}`, cancelAt = null, waitMs = 60000 } = {}) {
    return page.evaluate(({ id, body, pieces, cancelAt, waitMs }) => new Promise((resolve) => {
      const progress = [];
      const timer = setTimeout(() => resolve({ noResponse: true, progress }), waitMs);
      window.addEventListener('message', function listener(e) {
        const d = e.data;
        if (!d || d.id !== id) return;
        if (d.type === 'orvex-data-signed-progress') {
          progress.push(d.index === undefined ? d.phase : `${d.phase}:${d.index}/${d.count}`);
          if (cancelAt && d.phase === cancelAt.phase && d.index === cancelAt.index) {
            window.postMessage({ type: 'orvex-data-signed-cancel', id }, location.origin);
          }
          return;
        }
        if (d.type !== 'orvex-data-signed-batch-response' && d.type !== 'orvex-data-signed-response') return;
        window.removeEventListener('message', listener);
        clearTimeout(timer);
        resolve({ ...d, progress });
      });
      for (const [k, list] of Object.entries(pieces)) {
        list.forEach((text, index) => window.postMessage({ type: 'orvex-data-signed-content', id: `${id}:${k}`, index,
                                                           text }, location.origin));
      }
      window.postMessage({ type: 'orvex-data-signed-batch', id, ...body }, location.origin);
    }), { id, body, pieces, cancelAt, waitMs });
  }

  const item = (data, options) => ({ request: { contentId: `item-${crypto.randomUUID()}`,
                                                data: { requestAction: 'getSignature', ...key, ...data } },
                                     ...(options ? { options } : {}) });

  test('a batch of three: one window lists them, one PIN opens the container once, each is signed', async () => {
    const docs = [crypto.randomBytes(2000), crypto.randomBytes(5000), crypto.randomBytes(100000)];
    fs.writeFileSync(path.join(server.fixtureDir, 'third.bin'), docs[2]);
    const b64 = docs[1].toString('base64');
    const actionsBefore = proxy.actions().length;
    const pending = postBatch({
      items: [item({ contentFile: docs[0].toString('base64') }, { fileName: 'first.txt' }),
              item({ signatureType: 'PKCS#7' }, { contentPieces: 2 }),
              item({}, { fileUrl: '/fixture/third.bin' })],
      onError: 'stop', options: { askPin: true },
    }, { pieces: { 1: [b64.slice(0, 1001), b64.slice(1001)] } });
    const w = await nextWindow('sign.html');
    const shown = await readConfirmation(w);
    assert.equal(shown.heading, 'Sign these 3 documents?');
    assert.deepEqual(shown.documents.map((d) => d.kind), ['content', 'content', 'file']);
    assert.ok(shown.documents[0].text.startsWith('first.txt'), shown.documents[0].text);
    assert.ok(shown.documents[1].text.includes(bytesText(5000)), shown.documents[1].text);
    assert.ok(shown.documents[2].text.startsWith(`third.bin ${bytesText(100000)}`), shown.documents[2].text);
    assert.equal(shown.pinShown, true);
    await answerConfirmation(w, 'sign', { pin: PIN });
    const r = await pending;
    assert.equal(r.type, 'orvex-data-signed-batch-response', JSON.stringify(r).slice(0, 400));
    assert.deepEqual(r.progress.filter((p) => p.startsWith('sign')),
                     ['signing:0/3', 'signed:0/3', 'signing:1/3', 'signed:1/3', 'signing:2/3', 'signed:2/3']);
    r.results.forEach((res, k) => {
      assert.equal(res.answer?.data?.result, 'success', JSON.stringify(res));
      const sig = k === 1 ? { pkcs7B64: res.answer.data.signature } : { rawB64: res.answer.data.signature };
      const checked = verifySignatures(world, { certDer, content: docs[k], ...sig });
      const v = checked.raw ?? checked.pkcs7;
      assert.ok(v.ok, `document ${k}: ${v.output}`);
      assert.equal(res.answer.data.password, undefined);
    });
    // The PIN went to the host once; every document was signed on the handle it opened, which is closed.
    assert.deepEqual(proxy.actions().slice(actionsBefore), ['getCertificate', 'openCryptoProvider',
                                                            'getSignature handle', 'getSignature handle',
                                                            'getSignature handle', 'closeCryptoProvider handle']);
  });

  test('a batch stops or goes on after a failed document as the page asked', async (t) => {
    const docs = [Buffer.from('one'), Buffer.from('two'), Buffer.from('three')];
    // A digest of the wrong size: the host refuses that one document.
    const items = () => [item({ password: PIN, contentFile: docs[0].toString('base64') }),
                         item({ password: PIN, digest: 'AAAA' }),
                         item({ password: PIN, contentFile: docs[2].toString('base64') })];
    const cases = [
      { onError: 'stop', expect: ['success', 'error', 'SKIPPED'] },
      { onError: 'continue', expect: ['success', 'error', 'success'] },
    ];
    for (const c of cases) {
      await t.test(c.onError, async () => {
        const pending = postBatch({ items: items(), onError: c.onError });
        await answerConfirmation(await nextWindow('sign.html'), 'sign');
        const r = await pending;
        assert.deepEqual(r.results.map((x) => x.answer?.data?.result ?? x.code), c.expect, JSON.stringify(r));
        assert.equal(r.results[1].answer.data.description, 'Bad parameter digest in action getSignature');
        const checked = verifySignatures(world, { certDer, content: docs[0],
                                                  rawB64: r.results[0].answer.data.signature });
        assert.ok(checked.raw.ok, checked.raw.output);
      });
    }
  });

  test('a batch cancelled between documents answers at once with what is done, and the host lives on', async () => {
    // Large enough that the host is still at it as the cancel comes.
    const big = crypto.randomBytes(24 * 1024 * 1024).toString('base64');
    const PIECE = 8 * 1024 * 1024;
    const bigPieces = Array.from({ length: Math.ceil(big.length / PIECE) }, (_, i) => big.slice(i * PIECE, (i + 1) * PIECE));
    const hosts = hostProcesses(world);
    const pending = postBatch({
      items: [item({ password: PIN, contentFile: 'YWJj' }), item({ password: PIN }, { contentPieces: bigPieces.length }),
              item({ password: PIN, contentFile: 'YWJj' })],
      onError: 'continue',
    }, { pieces: { 1: bigPieces }, cancelAt: { phase: 'signing', index: 1 } });
    await answerConfirmation(await nextWindow('sign.html'), 'sign');
    const r = await pending;
    assert.equal(r.type, 'orvex-data-signed-batch-response', JSON.stringify(r).slice(0, 300));
    assert.equal(r.results[0].answer?.data?.result, 'success');
    assert.equal(r.results[2].code, 'CANCELLED', JSON.stringify(r.results));
    assert.ok(['CANCELLED', undefined].includes(r.results[1].code));
    // The frame's host was not ended for it: it answers the next request.
    const next = await post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
    assert.equal(next.answer?.data?.result, 'success');
    assert.deepEqual(hostProcesses(world), hosts);
  });

  test('what a batch may not be is refused before any window opens', async (t) => {
    const cases = [
      { name: 'no documents', body: { items: [], onError: 'stop' }, code: 'BAD_REQUEST' },
      { name: '101 documents', body: { items: Array.from({ length: 101 }, () => item({ contentFile: 'YQ==' })) },
        code: 'BAD_REQUEST' },
      { name: 'two keys', body: { items: [item({ contentFile: 'YQ==' }), item({ contentFile: 'YQ==', containerName: 'tries' })] },
        code: 'BAD_REQUEST' },
      { name: 'another action', body: { items: [{ request: { data: { requestAction: 'getListContainer' } } }] },
        code: 'BAD_REQUEST' },
      { name: 'an unknown onError', body: { items: [item({ contentFile: 'YQ==' })], onError: 'retry' }, code: 'BAD_REQUEST' },
      { name: 'a path on this computer', body: { items: [item({ fileDataPath: '/etc/passwd' })] }, code: 'PATH_REFUSED' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const opened = windows.all('sign.html').length;
        const before = proxy.actions().length;
        // A refusal comes at once.
        const r = await postBatch(c.body, { waitMs: 10000 });
        assert.equal(r.type, 'orvex-data-signed-response', JSON.stringify(r));
        assert.equal(r.code, c.code, JSON.stringify(r));
        assert.equal(windows.all('sign.html').length, opened);
        assert.deepEqual(proxy.actions().slice(before), []);
      });
    }
  });

  /** Types `pin` into window `w` as a user does and presses Enter; resolves with the state the window shows next. */
  async function typePin(w, pin) {
    await w.waitForSelector('body[data-armed="true"]');
    await w.focus('#pin');
    await w.keyboard.type(pin);
    await w.keyboard.press('Enter');
    try {
      await w.waitForSelector('body[data-busy="false"]');
      return await w.evaluate(() => ({ pinState: document.getElementById('pinState').hidden ? null
                                         : document.getElementById('pinState').textContent,
                                       state: document.body.dataset.state, focused: document.activeElement?.id,
                                       pinShown: !document.getElementById('pinBox').hidden }));
    } catch (e) {
      if (w.isClosed()) return { closed: true };
      throw e;
    }
  }

  const askPinSigning = (containerName, data = {}) => request('getSignature', { ...key, containerName, ...data },
                                                              { options: { askPin: true } });

  test('a wrong PIN keeps the window open with the tries left, until a right one or the user gives up', async (t) => {
    const content = crypto.randomBytes(1000);
    await t.test('the host tells the tries left: they are shown, the right PIN then signs', async () => {
      const pending = post(page, askPinSigning('tries', { contentFile: content.toString('base64') }));
      const w = await nextWindow('sign.html');
      let shown = await typePin(w, 'wrong-1');
      assert.equal(shown.pinState, 'Wrong PIN — 2 tries left');
      assert.equal(shown.focused, 'pin');
      assert.equal(await w.inputValue('#pin'), '', 'the wrong PIN is left in the field');
      shown = await typePin(w, 'wrong-2');
      assert.equal(shown.pinState, 'Wrong PIN — 1 try left');
      assert.equal((await typePin(w, PIN)).closed, true);
      const r = await pending;
      assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
      const checked = verifySignatures(world, { certDer: fs.readFileSync(exportCert(world, 'tries')), content,
                                                rawB64: r.answer.data.signature });
      assert.ok(checked.raw.ok, checked.raw.output);
    });
    await t.test('without a count "Wrong PIN"; Cancel then gives the page the host\'s last answer', async () => {
      fs.writeFileSync(proxy.quietTriesFile, '');
      try {
        const pending = post(page, askPinSigning('tries', { contentFile: 'YWJj' }));
        const w = await nextWindow('sign.html');
        const shown = await typePin(w, 'wrong-3');
        assert.equal(shown.pinState, 'Wrong PIN');
        await answerConfirmation(w, 'cancel');
        const r = await pending;
        assert.match(r.answer?.data?.description ?? '', /^Error 0x(8010006B|8009000D) /, JSON.stringify(r));
        assert.equal(r.code, undefined);
      } finally {
        fs.rmSync(proxy.quietTriesFile, { force: true });
      }
    });
  });

  test('a blocked container is said in words, and only Cancel is left', async () => {
    const pending = post(page, askPinSigning('blocked', { contentFile: 'YWJj' }));
    const w = await nextWindow('sign.html');
    let shown;
    for (let i = 0; i < RETRIES; i++) shown = await typePin(w, `wrong-${i}`);
    assert.equal(shown.state, 'blocked', JSON.stringify(shown));
    assert.match(shown.pinState, /blocked.*owner or your administrator to unblock it/);
    assert.equal(shown.pinShown, false);
    assert.equal(await w.isHidden('#sign'), true);
    assert.equal(shown.focused, 'cancel');
    await answerConfirmation(w, 'cancel');
    const r = await pending;
    assert.match(r.answer?.data?.description ?? '', /^Error 0x8010006C /, JSON.stringify(r));
  });

  test('the keyboard: focus in the PIN field, an empty PIN goes nowhere, Enter signs, Escape cancels', async (t) => {
    await t.test('confirmation with a PIN', async () => {
      const before = proxy.actions().length;
      const pending = post(page, askPinSigning('signer', { contentFile: 'YWJj' }));
      const w = await nextWindow('sign.html');
      await w.waitForSelector('body[data-armed="true"]');
      assert.equal((await readConfirmation(w)).focused, 'pin');
      assert.equal(await w.isDisabled('#sign'), true, 'Sign takes an empty PIN');
      await w.keyboard.press('Enter');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(w.isClosed(), false);
      assert.deepEqual(proxy.actions().slice(before), ['getCertificate'], 'an empty PIN reached the host');
      assert.equal((await typePin(w, PIN)).closed, true);
      assert.equal((await pending).answer?.data?.result, 'success');
    });
    await t.test('confirmation without a PIN: the dialog has the focus, Enter signs once it takes input', async () => {
      const pending = post(page, signing({ contentFile: 'YWJj' }));
      const w = await nextWindow('sign.html');
      assert.equal((await readConfirmation(w)).focused, 'dialog');
      await w.waitForSelector('body[data-armed="true"]');
      await w.keyboard.press('Enter');
      assert.equal((await pending).answer?.data?.result, 'success');
    });
    await t.test('the PIN window: wrong, Escape gives the last answer; then Enter with the right PIN opens', async () => {
      const open = () => request('openCryptoProvider', { ...key }, { options: { askPin: true } });
      let pending = post(page, open());
      let w = await nextWindow('pin.html');
      // The window puts the focus in the field once its script has run; a window that never does fails here.
      await w.waitForFunction(() => document.activeElement?.id === 'pin', null, { timeout: 5000 });
      assert.equal(await w.isDisabled('#ok'), true);
      const shown = await typePin(w, 'wrong-4');
      assert.equal(shown.closed, undefined, 'the PIN window closed after a wrong PIN');
      assert.match(await w.textContent('#pinState'), /^Wrong PIN — \d+ tr(y|ies) left$/);
      await w.keyboard.press('Escape');
      let r = await pending;
      assert.match(r.answer?.data?.description ?? '', /^Error 0x(8010006B|8009000D) /, JSON.stringify(r));
      pending = post(page, open());
      w = await nextWindow('pin.html');
      assert.equal((await typePin(w, PIN)).closed, true);
      r = await pending;
      assert.equal(typeof r.answer?.data?.handleProvider, 'number', JSON.stringify(r));
    });
  });

  test('a handle whose host has ended is refused with HANDLE_GONE before it reaches the host', async (t) => {
    const openHandle = async () => {
      const r = await post(page, request('openCryptoProvider', { ...key, password: PIN }));
      assert.equal(typeof r.answer?.data?.handleProvider, 'number', JSON.stringify(r));
      return r.answer.data.handleProvider;
    };
    const withHandle = (handle) => request('getCertificate', { providerName: PROVIDER_2012, handleProvider: handle });
    await t.test('after a revoke and a new allow', async () => {
      const handle = await openHandle();
      const worker = context.serviceWorkers()[0];
      assert.ok(worker, 'the extension\'s service worker');
      // What the options page's Revoke button sends.
      const options = await context.newPage();
      await options.goto(`chrome-extension://${new URL(worker.url()).host}/options.html`);
      await options.evaluate((origin) => chrome.runtime.sendMessage({ kind: 'revoke', origin }), ORIGIN);
      await options.close();
      const again = post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
      await answerConsent(await nextWindow('consent.html'), 'always');
      assert.equal((await again).answer?.data?.result, 'success');
      const before = proxy.actions().length;
      const r = await post(page, withHandle(handle));
      assert.equal(r.code, 'HANDLE_GONE', JSON.stringify(r));
      assert.match(r.error, /open the provider again/);
      assert.deepEqual(proxy.actions().slice(before), []);
    });
    await t.test('after the host was killed, in a batch too', async () => {
      const handle = await openHandle();
      const hosts = hostProcesses(world);
      assert.equal(hosts.length, 1);
      process.kill(hosts[0], 'SIGKILL');
      await waitFor(() => hostProcesses(world).length === 0, 10000, 'the host to go');
      // The page learns of it as the extension does, by the port's end; a moment for that message.
      await new Promise((r) => setTimeout(r, 300));
      const r = await post(page, withHandle(handle));
      assert.equal(r.code, 'HANDLE_GONE', JSON.stringify(r));
      const b = await postBatch({ items: [item({ handleProvider: handle, contentFile: 'YQ==' })] }, { waitMs: 10000 });
      assert.equal(b.code, 'HANDLE_GONE', JSON.stringify(b));
    });
    await t.test('a number the frame never got goes to the host as before', async () => {
      const r = await post(page, withHandle(987654321));
      assert.equal(r.answer?.data?.description, 'Error 0x6 - The handle is invalid.', JSON.stringify(r));
    });
  });
});

describe('Firefox', () => {
  let world, certDer, proxy, server, ff, marionette, page, SIGNING, SILENT;

  before(async () => {
    ({ world, certDer, proxy, server } = await makeSetup('confirm-firefox'));
    SIGNING = `http://127.0.0.1:${server.port}`;
    SILENT = `http://localhost:${server.port}`;
    writeFirefoxManagedStorage(world, { allowedSites: [SIGNING, SILENT], silentSigningSites: [SILENT] });
    ff = await launchFirefox(world);
    ({ marionette } = ff);
    page = firefoxPage(marionette);
  });

  after(async () => {
    await ff?.stop();
    await closeWorld({ server, world });
  });

  const key = { providerName: PROVIDER_2012, containerName: 'signer' };

  /** In the confirmation window: what it shows; then types `pin` (when given) and presses `button`. */
  async function inConfirmation(button, pin) {
    await marionette.switchToWindow((url) => url.startsWith('moz-extension://') && url.includes('/sign.html?'));
    await waitFor(() => marionette.run('return document.body.dataset.armed === "true";'), 10000,
                  'the confirmation to take input');
    const shown = await marionette.run(`return {
      site: document.getElementById('site').textContent,
      subject: document.getElementById('subject').textContent,
      documents: [...document.querySelectorAll('#documents li')].map((li) => li.textContent),
      form: document.getElementById('form-name').textContent,
      pinShown: !document.getElementById('pinBox').hidden };`);
    await marionette.run(`
      const [pin, button] = arguments;
      if (pin !== null) {
        const field = document.getElementById('pin');
        field.value = pin;
        field.dispatchEvent(new Event('input'));
      }
      document.getElementById(button).click();`, [pin ?? null, button]);
    await marionette.command('WebDriver:SwitchToWindow', { handle: ff.mainWindow });
    return shown;
  }

  test('Firefox: the confirmation shows what is signed; Sign signs it, Cancel refuses', async () => {
    await marionette.navigate(`${SIGNING}/tests/blank.html`);
    const content = crypto.randomBytes(4096);
    const body = request('getSignature', { ...key, password: PIN, signatureType: 'PKCS#7',
                                           contentFile: content.toString('base64') }, { options: { fileName: 'акт.pdf' } });
    let id = await page.start(body);
    const shown = await inConfirmation('sign');
    assert.equal(shown.site, '127.0.0.1');
    assert.equal(shown.subject, 'CN=Пётр Подписантов, O=Orvex Test');
    assert.deepEqual(shown.documents, [`акт.pdf ${bytesText(4096)}, SHA-256 begins ` +
                                       grouped(sha256(content).subarray(0, 8).toString('hex'))]);
    assert.match(shown.form, /^PKCS#7/);
    const r = await page.result(id);
    assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
    const checked = verifySignatures(world, { certDer, content, pkcs7B64: r.answer.data.signature });
    assert.ok(checked.pkcs7.ok, checked.pkcs7.output);

    const before = proxy.actions().filter((a) => a.startsWith('getSignature')).length;
    id = await page.start(body);
    await inConfirmation('cancel');
    assert.equal((await page.result(id)).code, 'SIGNING_CANCELLED');
    assert.equal(proxy.actions().filter((a) => a.startsWith('getSignature')).length, before);
  });

  test('Firefox: a site the administrator lists under silentSigningSites signs without the window, others with it', async () => {
    // The same request from a site not on that list waits for the window.
    await marionette.navigate(`${SIGNING}/tests/blank.html`);
    const waiting = await page.start(request('getSignature', { ...key, password: PIN, contentFile: 'YWJj' }));
    await inConfirmation('cancel');
    assert.equal((await page.result(waiting)).code, 'SIGNING_CANCELLED');
    await marionette.navigate(`${SILENT}/tests/blank.html`);
    const before = proxy.actions().length;
    const content = Buffer.from('signed without a window');
    const r = await page.post(request('getSignature', { ...key, password: PIN, contentFile: content.toString('base64') }));
    assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
    assert.ok(!r.progress.includes('confirm'), r.progress.join());
    // No certificate was read for a window: the signature request alone reached the host.
    assert.deepEqual(proxy.actions().slice(before), ['getSignature']);
    const checked = verifySignatures(world, { certDer, content, rawB64: r.answer.data.signature });
    assert.ok(checked.raw.ok, checked.raw.output);
  });

  test('Firefox: a batch of three under one confirmation and one PIN', async () => {
    await marionette.navigate(`${SIGNING}/tests/blank.html`);
    const docs = [0, 1, 2].map(() => crypto.randomBytes(1500));
    await marionette.run(`
      const [items] = arguments;
      window.__batch = null;
      window.addEventListener('message', (e) => {
        if (e.data?.id === 'ff-batch' && e.data.type === 'orvex-data-signed-batch-response') window.__batch = e.data;
      });
      window.postMessage({ type: 'orvex-data-signed-batch', id: 'ff-batch', items, onError: 'stop',
                           options: { askPin: true } }, location.origin);`,
    [docs.map((d, k) => ({ request: { contentId: `d${k}`, data: { requestAction: 'getSignature', ...key,
                                                                  contentFile: d.toString('base64') } } }))]);
    const shown = await inConfirmation('sign', PIN);
    assert.equal(shown.documents.length, 3);
    assert.equal(shown.pinShown, true);
    const r = await waitFor(() => marionette.run('return window.__batch;'), 30000, 'the batch');
    r.results.forEach((res, k) => {
      const checked = verifySignatures(world, { certDer, content: docs[k], rawB64: res.answer?.data?.signature });
      assert.ok(checked.raw.ok, `document ${k}: ${checked.raw.output}`);
    });
  });
});

/** The certificate of container `name`, in a DER file. */
function exportCert(world, name) {
  const file = path.join(world.root, `${name}.der`);
  if (!fs.existsSync(file)) {
    const r = spawnSync(process.env.ORVEX_CSP_TOOL_PATH, ['--home', world.csp, 'export-cert', '--container', name,
                                                         '--out', file]);
    if (r.status !== 0) throw new Error(`orvex-csp export-cert: ${r.stderr}`);
  }
  return file;
}

/** The GOST R 34.11-2012 (256) hash of `content`, as the page of a digest request computes it. */
function openDigest(world, content) {
  const file = path.join(world.root, `digest-${crypto.randomUUID()}.bin`);
  fs.writeFileSync(file, content);
  const r = openssl(['dgst', '-engine', 'gost', '-md_gost12_256', '-binary', file]);
  if (r.status !== 0) throw new Error(`openssl dgst: ${r.stderr}`);
  return r.stdout;
}
