// The host in Debian's Chromium: the extension loaded unpacked, the host
// registered with orvex-register in the test's own user data directory, pages
// served over http on 127.0.0.1 and over https with a self-signed certificate
// under made-up names (*.test maps to 127.0.0.1), signatures checked with
// openssl. The extension's consent, PIN and options windows are driven as
// pages of their own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, chromiumExtensionId, clickClosing, closeWorld, createContainer, extensionCopyWithHost,
  extensionDir, filesIn, findExecutable, hostProcesses, loadPlaywright, makeWorld, processesUsing,
  register, systemChromiumManifest, verifySignatures, waitFor, writeHostWrapper, writeScript,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsent } from './support/consent.mjs';
import { SYSTEM_POLICY_DIR, writeChromiumPolicy } from './support/policy.mjs';
import { cancel, post, request, seenMessages, status } from './support/pagechannel.mjs';
import { extensionWindows, startChromium } from './support/browsers.mjs';
import { confirmEverySignature } from './support/confirm.mjs';

const PIN = '12345678';
const TYPED_PIN = 'PIN-typed-' + crypto.randomBytes(4).toString('hex');
const ALL = ['alpha', 'bravo', 'typed'];
const EXT = chromiumExtensionId();
const extUrl = (name) => `chrome-extension://${EXT}/${name}`;
let world, server, context, page, wrapper, certDer, profileDir, downloadsDir;
// Every extension window the browsers opened.
const windows = extensionWindows();

// Origins: the demo's own (allowed for good in before()), and made-up names.
let ORIGIN; // http://127.0.0.1:<port>
const httpsOrigin = (name) => `https://${name}.test:${server.tlsPort}`;
const httpOrigin = (name) => `http://${name}:${server.port}`;

// Every signature is confirmed as its window opens: what the window shows is confirmation.test.mjs's.
async function launch(extension = extensionDir, userDataDir = profileDir) {
  const ctx = await startChromium(world, { userDataDir, extension, downloadsDir, windows });
  confirmEverySignature(ctx);
  return ctx;
}

const nextWindow = (name, timeoutMs) => windows.next(name, timeoutMs);
const windowsOpened = (name) => windows.all(name).length;

/** Sends `body` from `frame`, answers the consent window with `button`, resolves with the response. */
async function withConsent(frame, body, button) {
  const pending = post(frame, body);
  const w = await nextWindow('consent.html');
  const shown = { origin: await w.textContent('#origin'), top: await w.textContent('#top'),
                  topHidden: await w.isHidden('#top') };
  await answerConsent(w, button);
  return { shown, response: await pending };
}

const list = (extra) => request('getListContainer', { providerName: PROVIDER_2012 }, extra);
const names = (r) => r.answer?.data?.containers?.split(';').sort();

async function openAt(url, p = page) {
  await p.goto(url);
  return p;
}

before(async () => {
  world = makeWorld('chromium');
  certDer = createContainer(world, 'alpha', PIN, 'CN=Иван Тестов,O=Orvex');
  createContainer(world, 'bravo', '4321');
  createContainer(world, 'typed', TYPED_PIN);
  wrapper = writeHostWrapper(world);
  register(world, wrapper);
  server = await startTestServer(world, { tls: true });
  ORIGIN = `http://127.0.0.1:${server.port}`;
  profileDir = path.join(world.home, '.config', 'chromium');
  downloadsDir = path.join(world.home, 'Downloads');
  context = await launch();
  page = await context.newPage();
  // The demo's origin is allowed for good, as a user of the demo would.
  await openAt(`${ORIGIN}/tests/blank.html`);
  const { response } = await withConsent(page, list(), 'always');
  assert.deepEqual(names(response), ALL, JSON.stringify(response));
});

after(() => closeWorld({ context, server, world }));

async function openDemo() {
  await page.goto(ORIGIN + '/');
  await page.waitForSelector('body[data-ready="true"]');
}

// Clicks a demo button and waits for the action it starts to finish.
async function act(selector) {
  await page.click(selector);
  await page.waitForSelector('body[data-busy="false"]');
  return {
    // The demo says what came of an action beside the control that started it.
    ...await page.$eval(selector, (el) => {
      const status = el.closest('fieldset').querySelector('.outcome .status');
      return { text: status.textContent, error: status.classList.contains('error') };
    }),
  };
}

// Runs one client call in the page with its own OrvexSigner; resolves with
// { value } or { error }.
function clientCall(method, args, options = {}, p = page) {
  return p.evaluate(async ({ method, args, options }) => {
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

/** Resolves with the host pids started while `action` ran and still alive or not. */
async function hostsStartedBy(action) {
  const before = new Set(hostProcesses(world));
  await action();
  return hostProcesses(world).filter((pid) => !before.has(pid));
}

test('a site is prompted once, and "Always allow" outlives a restart of the browser', async () => {
  const origin = httpsOrigin('always');
  await openAt(`${origin}/tests/blank.html`);
  assert.equal((await status(page)).status.site, 'prompt');
  const { shown, response } = await withConsent(page, list(), 'always');
  assert.equal(shown.origin, origin);
  assert.equal(shown.topHidden, true, 'a top page is not shown beside itself');
  assert.deepEqual(names(response), ALL, JSON.stringify(response));
  assert.deepEqual(response.progress, ['consent', 'sent']);

  const prompts = windowsOpened('consent.html');
  await page.reload();
  const again = await post(page, list());
  assert.deepEqual(names(again), ALL);
  assert.deepEqual(again.progress, ['sent']);

  await context.close();
  windows.forget();
  context = await launch();
  page = await context.newPage();
  await openAt(`${origin}/tests/blank.html`);
  assert.equal((await status(page)).status.site, 'allowed');
  const afterRestart = await post(page, list());
  assert.deepEqual(names(afterRestart), ALL, JSON.stringify(afterRestart));
  assert.equal(windowsOpened('consent.html'), 0, 'no prompt after the restart');
  assert.ok(prompts >= 1);
});

test('requests of one site from two pages meet a single prompt', async () => {
  const origin = httpsOrigin('together');
  await openAt(`${origin}/tests/blank.html`);
  const other = await openAt(`${origin}/tests/blank.html`, await context.newPage());
  try {
    const prompts = windowsOpened('consent.html');
    const pending = [post(page, list()), post(page, list()), post(other, list())];
    const w = await nextWindow('consent.html');
    // The others wait for that answer instead of opening their own windows.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(windowsOpened('consent.html'), prompts + 1);
    await answerConsent(w, 'always');
    const rs = await Promise.all(pending);
    assert.deepEqual(rs.map(names), [ALL, ALL, ALL], JSON.stringify(rs));
    assert.equal(windowsOpened('consent.html'), prompts + 1);
  } finally {
    await other.close();
  }
});

test('"Allow once" holds for the page\'s life only', async () => {
  await openAt(`${httpOrigin('localhost')}/tests/blank.html`);
  const { shown, response } = await withConsent(page, list(), 'once');
  assert.equal(shown.origin, httpOrigin('localhost'));
  assert.deepEqual(names(response), ALL, JSON.stringify(response));
  const prompts = windowsOpened('consent.html');
  assert.deepEqual(names(await post(page, list())), ALL);
  assert.equal(windowsOpened('consent.html'), prompts, 'no second prompt in the same page');
  await page.reload();
  assert.equal((await status(page)).status.site, 'prompt');
  const { response: denied } = await withConsent(page, list(), 'deny');
  assert.equal(denied.code, 'CONSENT_DENIED');
});

test('"Deny" and a dismissed prompt reject with CONSENT_DENIED, start no host and hold across a reload', async (t) => {
  for (const button of ['deny', 'close']) {
    await t.test(button, async () => {
      await openAt(`${httpsOrigin(`refuse-${button}`)}/tests/blank.html`);
      const started = await hostsStartedBy(async () => {
        const { response } = await withConsent(page, list(), button);
        assert.equal(response.code, 'CONSENT_DENIED', JSON.stringify(response));
        assert.equal(response.answer, undefined);
        // No new prompt for the rest of the page's life: refused at once.
        const prompts = windowsOpened('consent.html');
        const again = await post(page, list());
        assert.equal(again.code, 'CONSENT_DENIED');
        assert.deepEqual(again.progress, []);
        assert.equal(windowsOpened('consent.html'), prompts);
        assert.equal((await status(page)).status.site, 'denied');
      });
      assert.deepEqual(started, [], 'a host was started for a denied site');
      // A reload does not ask again: the denial holds for the origin for a while.
      await page.reload();
      assert.equal((await status(page)).status.site, 'denied');
    });
  }
});

test('origins that cannot be allowed are refused without a prompt', async (t) => {
  const cases = [
    { name: 'http on a name that is not the machine itself', url: `${httpOrigin('plain.test')}/tests/blank.html` },
    { name: 'a sandboxed frame (no origin)', url: `${ORIGIN}/tests/frames.html?src=/tests/blank.html&sandbox=1`,
      frame: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await openAt(c.url);
      const prompts = windowsOpened('consent.html');
      let frame = page;
      if (c.frame) {
        frame = await waitFor(() => page.frames().find((f) => f !== page.mainFrame() && f.url().endsWith('blank.html')),
                              10000, 'the frame');
        await frame.waitForLoadState();
      }
      const started = await hostsStartedBy(async () => {
        const r = await post(frame, list());
        assert.equal(r.code, 'SITE_REFUSED', JSON.stringify(r));
        assert.equal((await status(frame)).status.site, 'refused');
      });
      assert.deepEqual(started, []);
      assert.equal(windowsOpened('consent.html'), prompts);
    });
  }
});

async function frameOf(p, urlEnd) {
  const f = await waitFor(() => p.frames().find((x) => x !== p.mainFrame() && x.url().endsWith(urlEnd)),
                          10000, `a frame of ${urlEnd}`);
  await f.waitForLoadState();
  return f;
}

test('a cross-origin frame is prompted as its own origin, with the top page beside it', async () => {
  const frameOrigin = httpsOrigin('thirdparty');
  await openAt(`${ORIGIN}/tests/frames.html?src=${encodeURIComponent(`${frameOrigin}/tests/blank.html`)}`);
  const frame = await frameOf(page, '/tests/blank.html');
  const started = await hostsStartedBy(async () => {
    const { shown, response } = await withConsent(frame, list(), 'deny');
    assert.equal(shown.origin, frameOrigin);
    assert.equal(shown.topHidden, false);
    assert.equal(shown.top, ORIGIN);
    assert.equal(response.code, 'CONSENT_DENIED');
  });
  assert.deepEqual(started, []);
  // The frame cannot ask again by reloading itself: the denial lasts as long as the top page.
  await frame.goto(frame.url());
  assert.equal((await status(frame)).status.site, 'denied');
  // The top page's own permission is untouched.
  assert.deepEqual(names(await post(page, list())), ALL);
});

test('what a page may not send is refused before anything reaches the host', async (t) => {
  await openAt(`${ORIGIN}/tests/blank.html`);
  const sign = (data, options) => request('getSignature', { providerName: PROVIDER_2012,
                                                            containerName: 'alpha', password: PIN, ...data },
                                          options ? { options } : {});
  const cases = [
    { name: 'fileDataPath /etc/passwd', body: sign({ fileDataPath: '/etc/passwd' }), code: 'PATH_REFUSED' },
    { name: 'fileDataPath /dev/zero', body: sign({ fileDataPath: '/dev/zero' }), code: 'PATH_REFUSED' },
    { name: 'an empty fileDataPath beside content', body: sign({ fileDataPath: '', contentFile: 'YQ==' }),
      code: 'PATH_REFUSED' },
    { name: 'fileUrl of another origin', body: sign({}, { fileUrl: `${httpsOrigin('other')}/fixture/doc.bin` }),
      code: 'URL_REFUSED' },
    { name: 'fileUrl that is not http(s)', body: sign({}, { fileUrl: 'file:///etc/passwd' }), code: 'URL_REFUSED' },
    { name: 'fileUrl beside contentFile', body: sign({ contentFile: 'YQ==' }, { fileUrl: '/fixture/doc.bin' }),
      code: 'BAD_REQUEST' },
    { name: 'fileUrl with another action', body: request('getListContainer', {}, { options: { fileUrl: '/x' } }),
      code: 'BAD_REQUEST' },
    { name: 'askPin with an action that takes none', body: request('closeCryptoProvider', {}, { options: { askPin: true } }),
      code: 'BAD_REQUEST' },
    { name: 'a request that is not an object', body: { request: [1, 2] }, code: 'BAD_REQUEST' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const started = await hostsStartedBy(async () => {
        const r = await post(page, c.body);
        assert.equal(r.code, c.code, JSON.stringify(r));
        assert.equal(r.answer, undefined);
      });
      assert.deepEqual(started, []);
    });
  }
});

test('a file given by URL is downloaded, signed and removed', async (t) => {
  const small = crypto.randomBytes(1024 * 1024 + 3);
  // Larger than a request may be, so it could not go as content.
  const large = Buffer.alloc(65 * 1024 * 1024 + 5, 0x5a);
  crypto.randomFillSync(large, 0, 4096);
  fs.writeFileSync(path.join(server.fixtureDir, 'small.bin'), small);
  fs.writeFileSync(path.join(server.fixtureDir, 'large.bin'), large);
  await openAt(`${ORIGIN}/tests/blank.html`);
  const cases = [
    { name: 'raw, relative URL', url: '/fixture/small.bin', content: small, type: 'RAW' },
    { name: 'PKCS#7, absolute URL', url: `${ORIGIN}/fixture/small.bin`, content: small, type: 'PKCS#7' },
    { name: 'raw, 65 MiB', url: '/fixture/large.bin', content: large, type: 'RAW' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await post(page, request('getSignature', {
        providerName: PROVIDER_2012, containerName: 'alpha', password: PIN, signatureType: c.type,
      }, { options: { fileUrl: c.url }, timeoutMs: 120000 }), { timeoutMs: 180000 });
      assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r).slice(0, 500));
      assert.deepEqual(r.progress.filter((p, i, a) => a.indexOf(p) === i), ['downloading', 'confirm', 'sent']);
      // The path the extension chose never reaches the page.
      assert.equal(r.answer.data.fileDataPath, undefined);
      const sig = c.type === 'RAW' ? { rawB64: r.answer.data.signature } : { pkcs7B64: r.answer.data.signature };
      const checked = verifySignatures(world, { certDer, content: c.content, ...sig });
      const v = checked.raw ?? checked.pkcs7;
      assert.ok(v.ok, v.output);
      await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the downloaded file to go');
    });
  }
  await t.test('a URL that cannot be downloaded', async () => {
    const r = await post(page, request('getSignature', { providerName: PROVIDER_2012, containerName: 'alpha',
                                                         password: PIN }, { options: { fileUrl: '/fixture/none.bin' } }));
    assert.equal(r.code, 'DOWNLOAD_FAILED', JSON.stringify(r));
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the failed download to go');
  });
  await t.test('a same-origin URL that redirects to another origin', async () => {
    const to = `${httpsOrigin('elsewhere')}/fixture/small.bin`;
    const r = await post(page, request('getSignature', { providerName: PROVIDER_2012, containerName: 'alpha',
                                                         password: PIN },
                                       { options: { fileUrl: `/redirect?to=${encodeURIComponent(to)}` } }));
    assert.equal(r.code, 'URL_REFUSED', JSON.stringify(r));
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the redirected download to go');
  });
  await t.test('cancelled while downloading: the download goes, no host starts', async () => {
    const started = await hostsStartedBy(async () => {
      const pending = post(page, request('getSignature', { providerName: PROVIDER_2012, containerName: 'alpha',
                                                           password: PIN }, { options: { fileUrl: '/slow' } }),
                           { id: 'slow' });
      await waitFor(async () => (await seenMessages(page)).some((m) => m.includes('"loaded"') && m.includes('"slow"')),
                    10000, 'the download to make progress');
      await cancel(page, 'slow');
      assert.equal((await pending).code, 'CANCELLED');
    });
    assert.deepEqual(started, []);
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the partial download to go');
  });
  await t.test('a signing that fails still removes the file', async () => {
    const r = await post(page, request('getSignature', { providerName: PROVIDER_2012, containerName: 'alpha',
                                                         password: 'wrong' }, { options: { fileUrl: '/fixture/small.bin' } }));
    assert.equal(r.answer?.data?.result, 'error', JSON.stringify(r));
    await waitFor(() => filesIn(downloadsDir).length === 0, 10000, 'the downloaded file to go');
  });
  fs.rmSync(path.join(server.fixtureDir, 'large.bin'));
});

test('the PIN typed in the extension\'s window opens the container and never reaches the page', async (t) => {
  const typed = TYPED_PIN;
  await openAt(`${ORIGIN}/tests/blank.html`);
  await t.test('typed', async () => {
    // The page's own password is ignored when the extension asks.
    const pending = post(page, request('openCryptoProvider', { providerName: PROVIDER_2012, containerName: 'typed',
                                                               password: 'from-the-page' }, { options: { askPin: true } }));
    const w = await nextWindow('pin.html');
    assert.equal(await w.textContent('#origin'), ORIGIN);
    assert.equal(await w.textContent('#provider'), PROVIDER_2012);
    assert.equal(await w.textContent('#container'), 'typed');
    await w.fill('#pin', typed);
    await clickClosing(w, '#ok');
    const r = await pending;
    assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
    assert.equal(typeof r.answer.data.handleProvider, 'number');
    assert.deepEqual(r.progress, ['pin', 'sent']);
    const seen = (await seenMessages(page)).join('\n');
    assert.ok(!seen.includes(typed), 'the typed PIN reached the page');
  });
  await t.test('window closed', async () => {
    const pending = post(page, request('openCryptoProvider', { providerName: PROVIDER_2012, containerName: 'typed' },
                                       { options: { askPin: true } }));
    const started = await hostsStartedBy(async () => {
      await (await nextWindow('pin.html')).close();
      assert.equal((await pending).code, 'PIN_CANCELLED');
    });
    assert.deepEqual(started, []);
  });
});

test('no answer the page receives carries a password', async () => {
  await openAt(`${ORIGIN}/tests/blank.html`);
  const secret = PIN;
  const rs = [
    await post(page, request('openCryptoProvider', { providerName: PROVIDER_2012, containerName: 'alpha', password: secret })),
    await post(page, request('getCertificate', { providerName: PROVIDER_2012, containerName: 'alpha', password: secret })),
    await post(page, request('getSignature', { providerName: PROVIDER_2012, containerName: 'alpha', password: secret,
                                               contentFile: 'YWJj' })),
    // Members the host echoes as they are, password members inside them too.
    await post(page, request('x', { password: secret, note: { password: secret, list: [{ password: secret }] } })),
  ];
  assert.equal(rs[0].answer?.data?.result, 'success', JSON.stringify(rs[0]));
  assert.equal(rs[2].answer?.data?.result, 'success', JSON.stringify(rs[2]));
  assert.deepEqual(rs[3].answer.data.note, { list: [{}] });
  for (const r of rs) assert.ok(!JSON.stringify(r).includes('password'), JSON.stringify(r));
  const seen = await seenMessages(page);
  assert.ok(seen.length > 0);
  // Only what the page itself posted carries it.
  const fromExtension = seen.filter((m) => !m.includes('"orvex-data-signed-request"'));
  assert.ok(!fromExtension.join('\n').includes('password'));
});

test('revoking a site on the options page ends its hosts and asks again', async () => {
  const origin = httpsOrigin('revoked');
  await openAt(`${origin}/tests/blank.html`);
  const { response } = await withConsent(page, request('openCryptoProvider', {
    providerName: PROVIDER_2012, containerName: 'alpha', password: PIN }), 'always');
  assert.equal(response.answer?.data?.result, 'success', JSON.stringify(response));
  const hosts = hostProcesses(world);
  assert.ok(hosts.length >= 1);

  const options = await context.newPage();
  try {
    await options.goto(extUrl('options.html'));
    await options.waitForSelector('body[data-ready="true"]');
    const row = options.locator(`tr[data-origin="${origin}"]`);
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], origin);
    assert.notEqual(cells[1], 'never');
    assert.notEqual(cells[2], 'never', 'the last use is shown');
    await row.locator('button.revoke').click();
    await waitFor(async () => (await options.locator(`tr[data-origin="${origin}"]`).count()) === 0, 10000,
                  'the row to go');
  } finally {
    await options.close();
  }
  await waitFor(() => hosts.every((pid) => !hostProcesses(world).includes(pid)), 10000, 'the site\'s host to exit');
  assert.equal((await status(page)).status.site, 'prompt');
  const { response: again } = await withConsent(page, list(), 'deny');
  assert.equal(again.code, 'CONSENT_DENIED');
});

test('the administrator\'s allowlist needs no prompt, and the blocklist wins', async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip(`writing Chromium's policy into ${SYSTEM_POLICY_DIR} needs root`);
    return;
  }
  const ALLOWED = httpsOrigin('policy-allowed');
  const BLOCKED = httpsOrigin('policy-blocked');
  // A profile of its own, with the host registered in it: the policy is read as the browser starts.
  const userDataDir = path.join(world.root, 'policy-profile');
  fs.cpSync(path.join(profileDir, 'NativeMessagingHosts'), path.join(userDataDir, 'NativeMessagingHosts'),
            { recursive: true });
  let ctx = await launch(extensionDir, userDataDir);
  let policy;
  try {
    // The user allows the site for good before the administrator blocks it.
    const p = await openAt(`${BLOCKED}/tests/blank.html`, await ctx.newPage());
    const { response } = await withConsent(p, list(), 'always');
    assert.deepEqual(names(response), ALL, JSON.stringify(response));
    await ctx.close();
    ctx = null;

    // The shipped example, with the test's lists; the blocked site is on both.
    const example = JSON.parse(fs.readFileSync(path.join(extensionDir, 'policy', 'chromium-managed-policy.json'),
                                               'utf8'));
    assert.deepEqual(Object.keys(example['3rdparty'].extensions), [EXT], 'the example names the extension\'s id');
    policy = writeChromiumPolicy({ allowedSites: [ALLOWED, BLOCKED], blockedSites: [BLOCKED] });
    if (policy.reason) {
      t.skip(policy.reason);
      return;
    }
    ctx = await launch(extensionDir, userDataDir);
    const prompts = windowsOpened('consent.html');

    const allowedPage = await openAt(`${ALLOWED}/tests/blank.html`, await ctx.newPage());
    assert.equal((await status(allowedPage)).status.site, 'allowed');
    const allowed = await post(allowedPage, list());
    assert.deepEqual(names(allowed), ALL, JSON.stringify(allowed));
    assert.deepEqual(allowed.progress, ['sent']);

    const blockedPage = await openAt(`${BLOCKED}/tests/blank.html`, await ctx.newPage());
    const started = await hostsStartedBy(async () => {
      const blocked = await post(blockedPage, list());
      assert.equal(blocked.code, 'SITE_REFUSED', JSON.stringify(blocked));
      assert.equal(blocked.answer, undefined);
      assert.deepEqual(blocked.progress, []);
      assert.equal((await status(blockedPage)).status.site, 'refused');
    });
    assert.deepEqual(started, [], 'a host was started for a blocked site');
    assert.equal(windowsOpened('consent.html'), prompts, 'a consent window opened under the policy');

    // The options page shows the administrator's lists.
    const options = await ctx.newPage();
    await options.goto(extUrl('options.html'));
    await options.waitForSelector('body[data-ready="true"]');
    assert.equal(await options.textContent('#policyAllowed'), `${ALLOWED}, ${BLOCKED}`);
    assert.equal(await options.textContent('#policyBlocked'), BLOCKED);
  } finally {
    await ctx?.close();
    policy?.remove?.();
  }
  assert.equal(fs.existsSync(policy.file ?? ''), false);
});

test('status tells the host and the site apart without consent', async () => {
  await openAt(`${ORIGIN}/tests/blank.html`);
  const r = await status(page);
  assert.deepEqual(r.status, { extensionVersion: '0.2.0', host: 'ok', site: 'allowed' });
});

test('cancel ends a request where it is', async (t) => {
  const mute = writeScript(world, 'mute-host', '#!/bin/sh\nexec 3>&1\ncat >/dev/null\n');
  await t.test('waiting for consent: only that request goes', async () => {
    await openAt(`${httpsOrigin('cancelled')}/tests/blank.html`);
    const pending = post(page, list(), { id: 'waiting' });
    const w = await nextWindow('consent.html');
    await cancel(page, 'waiting');
    assert.equal((await pending).code, 'CANCELLED');
    // Nothing waits for an answer any more: the window goes, and nothing was decided.
    await waitFor(() => w.isClosed(), 10000, 'the consent window to close');
    assert.equal((await status(page)).status.site, 'prompt');
  });
  await t.test('at the host: the host ends, the others of the frame fail', async () => {
    register(world, mute);
    try {
      await openAt(`${ORIGIN}/tests/blank.html`);
      const first = post(page, list(), { id: 'stuck' });
      const second = post(page, list());
      const hosts = await waitFor(() => processesUsing(mute).length > 0 && processesUsing(mute), 10000,
                                  'the host to start');
      await cancel(page, 'stuck');
      assert.equal((await first).code, 'CANCELLED');
      assert.equal((await second).code, 'HOST_EXITED');
      await waitFor(() => hosts.every((pid) => !processesUsing(mute).includes(pid)), 10000, 'the host to end');
    } finally {
      register(world, wrapper);
    }
    assert.deepEqual(names(await post(page, list())), ALL);
  });
});

test('one origin runs at most four hosts', async () => {
  await openAt(`${ORIGIN}/tests/frames.html?src=/tests/blank.html&n=5`);
  const frames = await waitFor(() => {
    const f = page.frames().filter((x) => x !== page.mainFrame() && x.url().endsWith('/tests/blank.html'));
    return f.length === 5 && f;
  }, 10000, 'five frames');
  const rs = [];
  for (const f of frames) rs.push(await post(f, list()));
  assert.deepEqual(rs.map((r) => r.code ?? names(r).join(',')),
                   ['alpha,bravo,typed', 'alpha,bravo,typed', 'alpha,bravo,typed', 'alpha,bravo,typed', 'TOO_MANY_HOSTS']);
});

test('wrong PINs slow the origin\'s next PIN down', async () => {
  await openAt(`${httpsOrigin('guesser')}/tests/blank.html`);
  const open = (pin) => request('openCryptoProvider', { providerName: PROVIDER_2012, containerName: 'bravo',
                                                        password: pin });
  const { response } = await withConsent(page, open('0000'), 'once');
  // The host goes on to the container's other key once the PIN failed, and says that key does not exist.
  const WRONG = /^Error 0x(8010006B|8009000D) /;
  assert.match(response.answer?.data?.description ?? '', WRONG, JSON.stringify(response));
  assert.match((await post(page, open('0001'))).answer.data.description, WRONG);
  // Two wrong PINs: the next one waits 2 s, whichever frame of the origin sends it.
  const t0 = Date.now();
  const third = await post(page, open('4321'));
  assert.equal(third.answer?.data?.result, 'success');
  assert.ok(Date.now() - t0 >= 1800, `answered after ${Date.now() - t0} ms`);
});
test('the demo page lists, opens, shows the certificate and signs a file both ways', async () => {
  await openDemo();
  assert.match(await page.textContent('#pageStatus'), /Extension 0\.2\.0 found/);

  await page.selectOption('#provider', PROVIDER_2012);
  let r = await act('#list');
  assert.equal(r.error, false, r.text);
  const names = await page.$$eval('#container option', (os) => os.map((o) => o.value));
  assert.deepEqual([...names].sort(), ALL);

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
  await page.selectOption('#form', 'RAW');
  r = await act('#sign');
  assert.equal(r.error, false, r.text);
  const rawB64 = await page.inputValue('#signature');
  await page.selectOption('#form', 'PKCS#7');
  r = await act('#sign');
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
    assert.equal(await p.textContent('#pageStatus'),
                 'The Orvex Data Signed extension is not installed or is not enabled for this page.');
    assert.equal(await p.getAttribute('#pageStatus', 'class'), 'status error');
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
    'alpha,bravo,typed',
    'Bad parameter providerName in action getListContainer',
    'alpha,bravo,typed',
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
    assert.equal(list.length, ALL.length);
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
  assert.deepEqual([...list.value].sort(), ALL);
});

// Posts a file's Base64 ahead of its request, as the client does: `pieces`
// are [index, text] or [index, { fill, length }] (that many of one
// character, made in the page), then, unless `cancel` comes first, the
// request with `options`. Resolves with its { answer } or { error, code }.
function piecesRequest({ pieces, request, options, cancel: cancelFirst = false }) {
  return page.evaluate(({ pieces, request, options, cancelFirst }) => new Promise((resolve) => {
    const id = `pieces-${Math.random()}`;
    const to = window.location.origin;
    const listener = (event) => {
      if (event.data?.type !== 'orvex-data-signed-response' || event.data.id !== id) return;
      window.removeEventListener('message', listener);
      resolve(event.data.error !== undefined ? { error: event.data.error, code: event.data.code }
                                             : { answer: event.data.answer });
    };
    window.addEventListener('message', listener);
    for (const [index, text] of pieces) {
      const t = text && typeof text === 'object' ? text.fill.repeat(text.length) : text;
      window.postMessage({ type: 'orvex-data-signed-content', id, index, text: t }, to);
    }
    if (cancelFirst) window.postMessage({ type: 'orvex-data-signed-cancel', id }, to);
    window.postMessage({ type: 'orvex-data-signed-request', id, request, options }, to);
  }), { pieces, request, options, cancelFirst });
}

test('a file\'s Base64 sent ahead in pieces is checked, joined once and signed', async (t) => {
  await openAt(`${ORIGIN}/tests/blank.html`);
  const sign = (data = {}, contentId = 'pieces') => ({ contentId, data: { requestAction: 'getSignature',
    providerName: PROVIDER_2012, containerName: 'alpha', password: PIN, signatureType: 'RAW', ...data } });
  const content = crypto.randomBytes(3000);
  const b64 = content.toString('base64');
  const inPieces = (text, size) => Array.from({ length: Math.ceil(text.length / size) },
                                              (_, i) => [i, text.slice(i * size, (i + 1) * size)]);

  await t.test('pieces of any length, in order: the signature is over the joined bytes', async () => {
    // 1001 characters a piece: the pieces need not end on a Base64 quantum.
    const pieces = inPieces(b64, 1001);
    const r = await piecesRequest({ pieces, request: sign(), options: { contentPieces: pieces.length } });
    assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r));
    assert.equal(r.answer.data.contentFile, undefined);
    const checked = verifySignatures(world, { certDer, content, rawB64: r.answer.data.signature });
    assert.ok(checked.raw.ok, checked.raw.output);
  });

  const refused = [
    { name: 'a piece that is not Base64', pieces: [[0, b64.slice(0, 8)], [1, 'QU JD']], count: 2,
      code: 'BAD_REQUEST' },
    { name: 'a piece outside ASCII', pieces: [[0, 'QUJD\u0141QUJ']], count: 1, code: 'BAD_REQUEST' },
    { name: 'a piece that is not text', pieces: [[0, b64.slice(0, 8)], [1, 12345]], count: 2,
      code: 'BAD_REQUEST' },
    { name: 'a piece after the padding', pieces: [[0, 'QQ=='], [1, 'QUJD']], count: 2, code: 'BAD_REQUEST' },
    { name: 'an index skipped', pieces: [[0, 'QUJD'], [2, 'QUJD']], count: 2, code: 'BAD_REQUEST' },
    { name: 'an index repeated', pieces: [[0, 'QUJD'], [0, 'QUJD']], count: 2, code: 'BAD_REQUEST' },
    { name: 'fewer pieces than named', pieces: inPieces(b64, 1000), count: 5, code: 'BAD_REQUEST' },
    { name: 'more pieces than named', pieces: inPieces(b64, 1000), count: 3, code: 'BAD_REQUEST' },
    { name: 'pieces but no count', pieces: [[0, 'QUJD']], count: undefined, code: 'BAD_REQUEST' },
    { name: 'a count that is no count', pieces: [[0, 'QUJD']], count: 1.5, code: 'BAD_REQUEST' },
    { name: 'pieces beside contentFile', pieces: [[0, 'QUJD']], count: 1,
      request: sign({ contentFile: 'QUJD' }), code: 'BAD_REQUEST' },
    { name: 'pieces with another action', pieces: [[0, 'QUJD']], count: 1,
      request: { contentId: 'x', data: { requestAction: 'getListContainer', providerName: PROVIDER_2012 } },
      code: 'BAD_REQUEST' },
    { name: 'pieces beside fileUrl', pieces: [[0, 'QUJD']], count: 1, options: { fileUrl: '/fixture/doc.bin' },
      code: 'BAD_REQUEST' },
    // Cancelled before the request: the pieces are gone, the request names what is not there.
    { name: 'a request after its pieces were cancelled', pieces: inPieces(b64, 1000), count: 4, cancel: true,
      code: 'BAD_REQUEST', error: /4 pieces of file content, 0 arrived/ },
  ];
  for (const c of refused) {
    await t.test(c.name, async () => {
      const started = await hostsStartedBy(async () => {
        const options = { ...c.options, ...(c.count !== undefined ? { contentPieces: c.count } : {}) };
        const r = await piecesRequest({ pieces: c.pieces, request: c.request ?? sign(), options,
                                        cancel: c.cancel });
        assert.equal(r.code, c.code, JSON.stringify(r));
        if (c.error) assert.match(r.error, c.error);
      });
      assert.deepEqual(started, []);
    });
  }

  // The limit counts the request the host would get: the other members' UTF-8
  // (two bytes for each 'я' of the contentId) and the Base64's characters.
  const MiB64 = 64 * 1024 * 1024;
  const PIECE = 2 * 1024 * 1024;
  for (const [name, bytes, ok] of [['one byte under the limit is signed', MiB64 - 1, true],
                                   ['exactly the limit is refused', MiB64, false]]) {
    await t.test(name, async () => {
      const base = (id) => Buffer.byteLength(JSON.stringify(sign({ contentFile: '' }, id)));
      const stem = 'я'.repeat(1000);
      const chars = Math.floor((bytes - base(stem)) / 4) * 4;
      const contentId = stem + 'a'.repeat(bytes - base(stem) - chars);
      assert.equal(base(contentId) + chars, bytes);
      const pieces = [];
      for (let at = 0, i = 0; at < chars; at += PIECE, i++) {
        pieces.push([i, { fill: 'A', length: Math.min(PIECE, chars - at) }]);
      }
      const r = await piecesRequest({ pieces, request: sign({}, contentId),
                                      options: { contentPieces: pieces.length } });
      if (!ok) {
        assert.equal(r.code, 'TOO_LARGE', JSON.stringify(r).slice(0, 300));
        return;
      }
      assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r).slice(0, 300));
      const checked = verifySignatures(world, { certDer, content: Buffer.alloc(chars / 4 * 3),
                                                rawB64: r.answer.data.signature });
      assert.ok(checked.raw.ok, checked.raw.output);
    });
  }
  // The session still works afterwards.
  assert.deepEqual(names(await post(page, list())), ALL);
});

test('an answer that would be 1 MiB or more comes as the host\'s short error, and the page\'s host goes on', async () => {
  await openDemo();
  // The host echoes every data member but contentFile, so a large custom
  // member would make an answer the browser does not take; the host sends a
  // short error instead, on the same connection, whose handles stay open.
  const r = await page.evaluate(async ({ provider, pin }) => {
    const { OrvexSigner } = await import('/client/orvex-signer.js');
    const signer = new OrvexSigner();
    const handle = await signer.openProvider({ providerName: provider, containerName: 'alpha', password: pin });
    const big = await signer.request({ requestAction: 'getListContainer', providerName: provider,
                                       note: 'n'.repeat(1024 * 1024) });
    const certificate = await signer.getCertificate({ providerName: provider, handle });
    await signer.closeProvider(handle);
    return { big, certificate };
  }, { provider: PROVIDER_2012, pin: PIN });
  assert.deepEqual(r.big, { result: 'error', description: 'Answer exceeds the 1 MiB limit of native messaging' });
  assert.deepEqual(Buffer.from(r.certificate, 'base64'), certDer);
});

test('host failures reach the page as clear errors', async (t) => {
  // Reads its input to the end but never answers; its output stays open.
  const mute = writeScript(world, 'mute-host', '#!/bin/sh\nexec 3>&1\ncat >/dev/null\n');
  // Takes the request's length, then exits without answering.
  const quitter = writeScript(world, 'quitting-host',
                              '#!/bin/sh\ndd bs=4 count=1 >/dev/null 2>&1\nexit 3\n');
  const cases = [
    // A manifest installed system-wide would be found once ours is gone: then the
    // case runs in a browser of its own whose extension asks for a name nobody registered.
    { name: 'host not registered', setup: () => register(world, null), ownBrowser: systemChromiumManifest(),
      call: ['listContainers', [PROVIDER_2012]], error: 'Specified native messaging host not found.',
      host: 'missing' },
    { name: 'extension not allowed by the manifest',
      setup: () => register(world, wrapper, ['--extension-id', 'a'.repeat(32)]),
      call: ['listContainers', [PROVIDER_2012]],
      error: 'Access to the specified native messaging host is forbidden.', host: 'forbidden' },
    { name: 'host exits at once', setup: () => register(world, quitter),
      call: ['listContainers', [PROVIDER_2012]], error: 'Native host has exited.', host: 'exited' },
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
        if (c.ownBrowser) {
          assert.deepEqual(await notRegisteredInOwnBrowser(), { error: c.error, code: 'HOST_MISSING' });
          return;
        }
        await openDemo(); // a new page, so a new connection reads the manifest anew
        if (c.twice) {
          const rs = await Promise.all([clientCall(...c.call, c.options),
                                        clientCall(...c.call, c.options)]);
          assert.deepEqual(rs, [{ error: c.error }, { error: c.error }]);
        } else {
          assert.deepEqual(await clientCall(...c.call, c.options), { error: c.error });
        }
        if (c.host) {
          // The page's status says what its host met, in the browser's words.
          const { status: s } = await status(page);
          assert.deepEqual([s.host, s.hostMessage], [c.host, c.error]);
        }
      });
    }
  } finally {
    register(world, wrapper);
  }
  await openDemo();
  const list = await clientCall('listContainers', [PROVIDER_2012]);
  assert.deepEqual([...list.value].sort(), ALL);
});

async function notRegisteredInOwnBrowser() {
  const copy = extensionCopyWithHost(world, `org.orvex.data_signed_test_${process.pid}`);
  const ctx = await launch(copy, path.join(world.root, 'own-profile'));
  try {
    const p = await openAt(`${ORIGIN}/tests/blank.html`, await ctx.newPage());
    const { response } = await withConsent(p, list(), 'once');
    return { error: response.error, code: response.code };
  } finally {
    await ctx.close();
  }
}

test('what was decided for a page outlives a stop of the extension\'s service worker', async () => {
  await openAt(`${ORIGIN}/tests/frames.html?src=${encodeURIComponent(`${httpsOrigin('stopped')}/tests/blank.html`)}`);
  const frame = await frameOf(page, '/tests/blank.html');
  const { response } = await withConsent(frame, list(), 'deny');
  assert.equal(response.code, 'CONSENT_DENIED');
  // Closing the worker's target stops it, as the browser does with an idle one.
  const cdp = await context.newCDPSession(page);
  const workers = async () => (await cdp.send('Target.getTargets')).targetInfos
    .filter((t) => t.type === 'service_worker' && t.url === extUrl('background.js'));
  const [worker] = await workers();
  assert.ok(worker, 'the extension\'s service worker runs');
  await cdp.send('Target.closeTarget', { targetId: worker.targetId });
  await waitFor(async () => (await workers()).length === 0, 10000, 'the service worker to stop');
  // The next message starts it again, with nothing of its own in memory.
  assert.equal((await status(frame)).status.site, 'denied');
  assert.equal((await workers()).length, 1, 'the worker runs again');
  assert.equal((await status(page)).status.site, 'allowed');
  assert.deepEqual(names(await post(page, list())), ALL);
});
