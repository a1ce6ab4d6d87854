// Where the extension's consent can be misled, in Chromium and in Firefox: a
// consent window that outlives the page that asked, windows opened without
// the user acting, a denial a reload undoes, an administrator's blocklist read
// too narrowly, a click that lands on "Always" by chance, status that tells a
// refused site about the host, grants a web page's renderer can write, and
// page-written text in the PIN window. The real host and provider stand
// behind the extension; the extension's windows are driven as their user would.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, chromiumExtensionId, closeWorld, createContainer, extensionDir, makeWorld, register, waitFor,
  writeHostWrapper, writeScript,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { post, request, status } from './support/pagechannel.mjs';
import { answerConsent, answerConsentMarionette } from './support/consent.mjs';
import { writeChromiumPolicy, writeFirefoxManagedStorage } from './support/policy.mjs';
import { extensionWindows, launchFirefox, startChromium } from './support/browsers.mjs';

const PIN = '12345678';
// A page's own words meant to pass for the extension's: a direction override
// (which shows what follows backwards), a line break and far too much text.
const PAGE_PROVIDER = 'Verified by your bank\u202e\nconfirm the payment of 10 EUR ' + 'x'.repeat(300);
const PAGE_CONTAINER = 'Payment of 10 EUR to Example Shop\u2028confirmed by your bank ' + 'y'.repeat(200);

let world, server, hostStarts;

/** The times a host was started, the status probe's included. */
const startsSoFar = () => (fs.existsSync(hostStarts) ? fs.readFileSync(hostStarts, 'utf8').split('\n').length - 1 : 0);

before(async () => {
  world = makeWorld('consent-boundary');
  createContainer(world, 'alpha', PIN);
  hostStarts = path.join(world.root, 'host-starts');
  const wrapper = writeHostWrapper(world);
  register(world, writeScript(world, 'counting-host', `#!/bin/sh\necho started >> '${hostStarts}'\n` +
                                                      `exec '${wrapper}' "$@"\n`));
  server = await startTestServer(world, { tls: true });
});

after(() => closeWorld({ server, world }));

const list = () => request('getListContainer', { providerName: PROVIDER_2012 });
const askPin = () => request('openCryptoProvider', { providerName: PAGE_PROVIDER, containerName: PAGE_CONTAINER },
                             { options: { askPin: true } });

function checkSiteText(shown, given) {
  const chars = [...shown];
  assert.ok(chars.length <= 80, `${chars.length} characters shown: ${shown}`);
  assert.ok(shown.endsWith('…'), shown);
  assert.doesNotMatch(shown, /[\u202a-\u202e\u2066-\u2069\n\u2028]/u, 'a control character was shown');
  assert.ok(given.replace(/[\u202e\n\u2028]/gu, ' ').startsWith(shown.slice(0, 20)), shown);
}

describe('Chromium', () => {
  const EXT = chromiumExtensionId();
  const extUrl = (name) => `chrome-extension://${EXT}/${name}`;
  let context, page;
  const extWindows = extensionWindows();
  let ALLOWED; // the origin allowed for good in before()
  const httpsOrigin = (name) => `https://${name}.test:${server.tlsPort}`;

  const profileDir = () => path.join(world.home, '.config', 'chromium');

  async function launch(extension = extensionDir, userDataDir = profileDir()) {
    if (userDataDir !== profileDir()) {
      // The host is registered in the profile orvex-register knows.
      fs.cpSync(path.join(profileDir(), 'NativeMessagingHosts'), path.join(userDataDir, 'NativeMessagingHosts'),
                { recursive: true });
    }
    // Names with a trailing dot are names of their own to the resolver.
    return startChromium(world, { userDataDir, extension, localNames: ['*.test', '*.test.'], windows: extWindows });
  }

  const consentWindows = () => extWindows.all('consent.html');
  const openConsentWindows = () => consentWindows().filter((p) => !p.isClosed());

  const nextWindow = (name, timeoutMs) => extWindows.next(name, timeoutMs);

  async function openAt(url, p = page) {
    await p.goto(url);
    return p;
  }

  /**
   * Posts a request from the page's own script with no user activation (a
   * fresh document, evaluated without a gesture); resolves with the response.
   */
  async function postUnprompted(p, body, extra = {}) {
    const cdp = await context.newCDPSession(p);
    try {
      const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
        userGesture: false,
        awaitPromise: true,
        returnByValue: true,
        expression: `new Promise((resolve) => {
          const active = navigator.userActivation.isActive;
          const id = 'unprompted-' + Math.random();
          setTimeout(() => resolve({ active, noResponse: true }), 5000);
          addEventListener('message', (e) => {
            if (e.data?.id === id && e.data.type === 'orvex-data-signed-response') resolve({ active, ...e.data });
          });
          postMessage({ type: 'orvex-data-signed-request', id, ...${JSON.stringify(body)},
                        ...${JSON.stringify(extra)} }, location.origin);
        })`,
      });
      if (exceptionDetails) throw new Error(JSON.stringify(exceptionDetails));
      return result.value;
    } finally {
      await cdp.detach();
    }
  }

  async function frames(p, srcs) {
    await p.evaluate((srcs) => {
      for (const src of srcs) {
        const f = document.createElement('iframe');
        f.src = src;
        document.body.append(f);
      }
    }, srcs);
    const found = await waitFor(() => {
      const fs = srcs.map((src) => p.frames().find((f) => f.url() === src));
      return fs.every(Boolean) && fs;
    }, 10000, 'the frames');
    for (const f of found) await f.waitForLoadState();
    return found;
  }

  before(async () => {
    context = await launch();
    page = await context.newPage();
    ALLOWED = httpsOrigin('genuine');
  });

  after(async () => {
    await context?.close().catch(() => {});
  });

  // First, while no status probe has run in this browser: a cached probe would start no host anyway.
  test('status tells a refused or denied site nothing of the host and starts none', async () => {
    const started = startsSoFar();
    await openAt(`http://plain.test:${server.port}/tests/blank.html`);
    const refused = (await status(page)).status;
    assert.deepEqual(refused, { extensionVersion: '0.2.0', site: 'refused' });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(startsSoFar(), started, 'the status of a refused site started the host');

    // A site that may still be asked learns whether the host runs.
    await openAt(`${httpsOrigin('status-asks')}/tests/blank.html`);
    assert.deepEqual((await status(page)).status, { extensionVersion: '0.2.0', host: 'ok', site: 'prompt' });
    assert.equal(startsSoFar(), started + 1);

    await openAt(`${httpsOrigin('status-denied')}/tests/blank.html`);
    const pending = post(page, list());
    await answerConsent(await nextWindow('consent.html'), 'deny');
    assert.equal((await pending).code, 'CONSENT_DENIED');
    assert.deepEqual((await status(page)).status, { extensionVersion: '0.2.0', site: 'denied' });
  });

  test('the genuine site is allowed for good in two deliberate steps', async () => {
    await openAt(`${ALLOWED}/tests/blank.html`);
    const pending = post(page, list());
    const w = await nextWindow('consent.html');
    await w.waitForSelector('body[data-armed="true"]');
    await w.check('#remember');
    await w.click('#allow', { noWaitAfter: true }).catch((e) => { if (!w.isClosed()) throw e; });
    assert.equal((await pending).answer?.data?.containers, 'alpha');
    await page.reload();
    assert.equal((await status(page)).status.site, 'allowed');
  });

  test('a consent window goes with the request that opened it and stores nothing', async (t) => {
    // The attacker's page asks, then its tab goes to the genuine site (or away): the
    // window must not stay over the genuine site naming the attacker.
    const cases = [
      { name: 'the tab navigates to the genuine site', leave: (p) => p.goto(`${ALLOWED}/tests/blank.html`) },
      { name: 'the tab is closed', leave: (p) => p.close() },
      { name: 'the page reloads', leave: (p) => p.reload() },
    ];
    for (const [i, c] of cases.entries()) {
      await t.test(c.name, async () => {
        const attacker = httpsOrigin(`attacker-${i}`);
        const tab = await openAt(`${attacker}/tests/blank.html`, await context.newPage());
        const pending = post(tab, list()).catch(() => ({ gone: true }));
        const w = await nextWindow('consent.html');
        assert.equal(await w.textContent('#origin'), attacker);
        await c.leave(tab);
        await waitFor(() => w.isClosed(), 5000, 'the consent window to close with its page');
        await pending;
        if (!tab.isClosed()) await tab.close();
        // Nothing was decided for the attacker: neither allowed nor denied.
        const check = await openAt(`${attacker}/tests/blank.html`, await context.newPage());
        assert.equal((await status(check)).status.site, 'prompt');
        await check.close();
      });
    }
    await t.test('a page gone before its window opened gets none', async () => {
      const attacker = httpsOrigin('attacker-quick');
      const tab = await openAt(`${attacker}/tests/blank.html`, await context.newPage());
      const windows = consentWindows().length;
      await tab.evaluate((body) => {
        window.postMessage({ type: 'orvex-data-signed-request', id: 'quick', ...body }, location.origin);
        location.href = 'about:blank';
      }, list());
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(consentWindows().slice(windows).filter((w) => !w.isClosed()), [],
                       'a consent window stayed open for a page that is gone');
      await tab.close();
    });
  });

  test('a consent window opens only for a request made as the user acts in the asking frame', async (t) => {
    const origin = httpsOrigin('no-click');
    await t.test('without activation: refused at once, no window, still to be asked', async () => {
      for (const extra of [{}, { activation: true, options: { activation: true } }]) {
        await openAt(`${origin}/tests/blank.html`);
        const windows = consentWindows().length;
        const r = await postUnprompted(page, list(), extra);
        assert.equal(r.active, false, 'the page had the user\'s activation');
        assert.equal(r.code, 'CONSENT_DENIED', JSON.stringify(r));
        assert.match(r.error, /click/);
        assert.equal(consentWindows().length, windows, 'a consent window opened without the user acting');
        assert.equal((await status(page)).status.site, 'prompt');
      }
    });
    await t.test('an allowed site needs no activation', async () => {
      await openAt(`${ALLOWED}/tests/blank.html`);
      const r = await postUnprompted(page, list());
      assert.equal(r.active, false);
      assert.equal(r.answer?.data?.containers, 'alpha', JSON.stringify(r));
    });
    await t.test('with activation: the window opens', async () => {
      await openAt(`${origin}/tests/blank.html`);
      const pending = post(page, list());
      await answerConsent(await nextWindow('consent.html'), 'once');
      assert.equal((await pending).answer?.data?.containers, 'alpha');
    });
  });

  test('frames of many origins get one window at a time, and at most two of them ask', async () => {
    const top = httpsOrigin('top-asks');
    await openAt(`${top}/tests/blank.html`);
    const ads = [1, 2, 3, 4].map((i) => `${httpsOrigin(`ad${i}.ads`)}/tests/blank.html`);
    const fs = await frames(page, ads);
    const windows = consentWindows().length;
    const pending = fs.map((f) => post(f, list()));
    const answered = [];
    for (let n = 0; n < 2; n++) {
      const w = await nextWindow('consent.html');
      await new Promise((r) => setTimeout(r, 700));
      assert.equal(openConsentWindows().length, 1, 'more than one consent window open in the tab');
      assert.equal(await w.textContent('#top'), top);
      answered.push(await w.textContent('#origin'));
      await answerConsent(w, 'deny');
    }
    const rs = await Promise.all(pending);
    assert.deepEqual(rs.map((r) => r.code), ['CONSENT_DENIED', 'CONSENT_DENIED', 'CONSENT_DENIED', 'CONSENT_DENIED']);
    const capped = rs.filter((r) => /other sites have asked/.test(r.error));
    assert.equal(capped.length, 2, JSON.stringify(rs));
    assert.equal(consentWindows().length, windows + 2);
    assert.equal(new Set(answered).size, 2);
    // The top page's own site is not held back by its frames.
    const own = post(page, list());
    const w = await nextWindow('consent.html');
    assert.equal(await w.textContent('#origin'), top);
    await answerConsent(w, 'once');
    assert.equal((await own).answer?.data?.containers, 'alpha');
  });

  test('a denial holds for the origin across reloads and in other tabs', async () => {
    const origin = httpsOrigin('denied-for-a-while');
    await openAt(`${origin}/tests/blank.html`);
    const pending = post(page, list());
    await answerConsent(await nextWindow('consent.html'), 'deny');
    assert.equal((await pending).code, 'CONSENT_DENIED');
    const windows = consentWindows().length;
    const other = await context.newPage();
    try {
      for (const p of [page, page, other]) {
        await openAt(`${origin}/tests/blank.html`, p);
        const r = await post(p, list());
        assert.equal(r.code, 'CONSENT_DENIED', JSON.stringify(r));
        assert.deepEqual(r.progress, []);
        assert.match(r.error, /10 minutes/);
      }
    } finally {
      await other.close();
    }
    assert.equal(consentWindows().length, windows, 'a reload asked again');
  });

  test('a click that lands as the window comes back takes nothing, and "Allow" alone is for once', async () => {
    const origin = httpsOrigin('click-game');
    await openAt(`${origin}/tests/blank.html`);
    let pending = post(page, list());
    let w = await nextWindow('consent.html');
    await w.waitForSelector('body[data-armed="true"]');
    for (const [away, back] of [['blur', 'focus'], ['hidden', 'visible']]) {
      // The window goes behind (or out of sight) and comes back, and the user's clicks
      // land on it at once: on the box, then on "Allow". In one go, however busy the machine.
      const answered = await w.evaluate(([away, back]) => {
        const visibility = (state) => {
          Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        };
        if (away === 'blur') window.dispatchEvent(new FocusEvent('blur'));
        else visibility(away);
        if (back === 'focus') window.dispatchEvent(new FocusEvent('focus'));
        else visibility(back);
        document.getElementById('remember').click();
        document.getElementById('allow').click();
        return document.getElementById('remember').checked || document.body.dataset.armed === 'true';
      }, [away, back]);
      assert.equal(answered, false, `a click right after ${back} was taken`);
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(w.isClosed(), false, `a click right after ${back} answered the prompt`);
      await w.waitForSelector('body[data-armed="true"]');
    }
    // One click on "Allow", without the box: this page only.
    await w.click('#allow', { noWaitAfter: true }).catch((e) => { if (!w.isClosed()) throw e; });
    assert.equal((await pending).answer?.data?.containers, 'alpha');
    await page.reload();
    assert.equal((await status(page)).status.site, 'prompt');
    pending = post(page, list());
    w = await nextWindow('consent.html');
    await answerConsent(w, 'always');
    assert.equal((await pending).answer?.data?.containers, 'alpha');
    await page.reload();
    assert.equal((await status(page)).status.site, 'allowed');
  });

  test('the PIN window labels and shortens what the page named', async () => {
    await openAt(`${ALLOWED}/tests/blank.html`);
    const pending = post(page, askPin());
    const w = await nextWindow('pin.html');
    const labels = await w.locator('dt').allTextContents();
    assert.ok(labels.includes('Provider, as the site names it'), labels.join('|'));
    assert.ok(labels.includes('Container, as the site names it'), labels.join('|'));
    checkSiteText(await w.textContent('#provider'), PAGE_PROVIDER);
    checkSiteText(await w.textContent('#container'), PAGE_CONTAINER);
    await w.close();
    assert.equal((await pending).code, 'PIN_CANCELLED');
  });

  test('grants live where a web page\'s renderer cannot write them, and old ones are taken over once', async () => {
    const worker = context.serviceWorkers().find((w) => w.url() === extUrl('background.js')) ??
                   await context.waitForEvent('serviceworker');
    // What a compromised renderer can do: write the extension's storage.local.
    const forged = httpsOrigin('forged');
    await worker.evaluate((origin) => chrome.storage.local.set({
      [`site:${origin}`]: { allowedAt: 1, lastUsed: null } }), forged);
    await openAt(`${forged}/tests/blank.html`);
    assert.equal((await status(page)).status.site, 'prompt');
    const pending = post(page, list());
    await answerConsent(await nextWindow('consent.html'), 'deny');
    assert.equal((await pending).code, 'CONSENT_DENIED');

    // A profile of the version that kept grants in storage.local: no database yet.
    const legacy = httpsOrigin('legacy');
    await worker.evaluate(async (origin) => {
      await chrome.storage.local.clear();
      await new Promise((resolve, reject) => {
        const r = indexedDB.deleteDatabase('orvex-grants');
        r.onsuccess = resolve;
        r.onerror = () => reject(r.error);
      });
      await chrome.storage.local.set({ [`site:${origin}`]: { allowedAt: 1000, lastUsed: null } });
    }, legacy);
    await openAt(`${legacy}/tests/blank.html`);
    const windows = consentWindows().length;
    assert.equal((await post(page, list())).answer?.data?.containers, 'alpha');
    assert.equal(consentWindows().length, windows);
    assert.deepEqual(await worker.evaluate(() => chrome.storage.local.get(null)), {}, 'the old grants stayed');
    // The options page shows what was taken over, and only that.
    const options = await context.newPage();
    try {
      await options.goto(extUrl('options.html'));
      await options.waitForSelector('body[data-ready="true"]');
      assert.deepEqual(await options.locator('#sites tr').evaluateAll((rows) => rows.map((r) => r.dataset.origin)),
                       [legacy]);
    } finally {
      await options.close();
    }
  });

  test('a frame that claims to be the top page is still shown inside the page it is in', async () => {
    // A copy whose content script says "top" in every frame, as a compromised frame could.
    const copy = path.join(world.root, 'extension-claims-top');
    fs.cpSync(extensionDir, copy, { recursive: true });
    const file = path.join(copy, 'content.js');
    const text = fs.readFileSync(file, 'utf8');
    const changed = text.replace('const isTop = window === window.top;', 'const isTop = true;')
      .replace("{ kind: 'hello', token, origin", "{ kind: 'hello', token, top: true, origin");
    assert.notEqual(changed, text, 'content.js has no top frame check to replace');
    fs.writeFileSync(file, changed);
    const ctx = await launch(copy, path.join(world.root, 'chromium-claims-top'));
    try {
      const p = await openAt(`${ALLOWED}/tests/blank.html`, await ctx.newPage());
      const [frame] = await frames(p, [`${httpsOrigin('framed')}/tests/blank.html`]);
      // Settled by the browser's closing when a check below fails.
      const pending = post(frame, list()).catch((e) => ({ error: e.message }));
      const w = await waitFor(() => ctx.pages().find((x) => x.url().startsWith(extUrl('consent.html'))), 20000,
                              'the consent window');
      await w.waitForSelector('body[data-ready="true"]');
      assert.equal(await w.textContent('#origin'), httpsOrigin('framed'));
      assert.equal(await w.isHidden('#top'), false, 'the frame was shown as the page itself');
      assert.equal(await w.textContent('#top'), ALLOWED);
      await answerConsent(w, 'deny');
      assert.equal((await pending).code, 'CONSENT_DENIED');
    } finally {
      await ctx.close();
    }
  });

  test('the administrator\'s blocklist holds for a trailing dot, any case and any port', async (t) => {
    const blockedSites = ['https://blocked.test', 'https://OLD.intranet.test.', `https://ported.test:${server.port}`];
    const policy = writeChromiumPolicy({ blockedSites });
    if (policy.reason) {
      t.skip(policy.reason);
      return;
    }
    let ctx;
    try {
      ctx = await launch(extensionDir, path.join(world.root, 'chromium-policy'));
      const p = await ctx.newPage();
      const cases = [
        [`https://blocked.test.:${server.tlsPort}`, 'refused'],
        [`https://BLOCKED.test:${server.tlsPort}`, 'refused'],
        [`https://old.intranet.test:${server.tlsPort}`, 'refused'],
        [`https://old.intranet.test.:${server.tlsPort}`, 'refused'],
        // An entry that names its port blocks only that port.
        [`https://ported.test:${server.tlsPort}`, 'prompt'],
        [`https://notblocked.test:${server.tlsPort}`, 'prompt'],
      ];
      const seen = [];
      for (const [origin] of cases) {
        await p.goto(`${origin}/tests/blank.html`);
        seen.push([origin, (await status(p)).status.site]);
      }
      assert.deepEqual(seen, cases);
      await p.goto(`https://blocked.test.:${server.tlsPort}/tests/blank.html`);
      const blocked = await post(p, list());
      assert.equal(blocked.code, 'SITE_REFUSED', JSON.stringify(blocked));
    } finally {
      await ctx?.close();
      policy.remove();
    }
  });
});

describe('Firefox', () => {
  let firefox, marionette, mainWindow;
  let ASKING, GENUINE, PIN_SITE;
  const consentUrl = (url) => url.startsWith('moz-extension://') && url.includes('/consent.html?');

  before(async () => {
    ASKING = `http://localhost:${server.port}`;
    GENUINE = `http://127.0.0.1:${server.port}`;
    PIN_SITE = `https://localhost:${server.tlsPort}`;
    writeFirefoxManagedStorage(world, {
      allowedSites: [GENUINE, PIN_SITE], blockedSites: ['https://blocked.test', 'https://OLD.intranet.test.'] });
    // These names are the machine itself, as *.test is for Chromium.
    firefox = await launchFirefox(world, { prefs: { 'network.dns.localDomains': 'blocked.test,old.intranet.test' } });
    ({ marionette, mainWindow } = firefox);
  });

  after(() => firefox?.stop());

  const toMain = () => marionette.command('WebDriver:SwitchToWindow', { handle: mainWindow });

  /** Opens `origin`'s blank page in the main window; `click` sends the request from a user's click. */
  async function ask(origin, body, { click = true, type = 'orvex-data-signed-request' } = {}) {
    await toMain();
    await marionette.navigate(`${origin}/tests/blank.html`);
    await marionette.run(`
      window.__response = null;
      window.addEventListener('message', (e) => {
        if (e.data?.id === 'ff' && e.data.type === 'orvex-data-signed-response') window.__response = e.data;
      });
      const send = () => window.postMessage({ type: arguments[1], id: 'ff', ...arguments[0] }, location.origin);
      const button = document.createElement('button');
      button.id = 'ask';
      button.textContent = 'ask';
      button.addEventListener('click', send);
      document.body.append(button);
      if (!arguments[2]) send();`, [body, type, click]);
    if (click) {
      const el = await marionette.command('WebDriver:FindElement', { using: 'css selector', value: '#ask' });
      await marionette.command('WebDriver:ElementClick', { id: Object.values(el.value ?? el)[0] });
    }
  }

  async function responseOf() {
    await toMain();
    return waitFor(() => marionette.run('return window.__response;'), 30000, 'the response');
  }

  async function siteOf(origin) {
    await ask(origin, {}, { click: false, type: 'orvex-data-signed-status' });
    return (await responseOf()).status.site;
  }

  async function windowUrls() {
    const urls = [];
    for (const handle of await marionette.command('WebDriver:GetWindowHandles')) {
      await marionette.command('WebDriver:SwitchToWindow', { handle, focus: false });
      urls.push((await marionette.command('WebDriver:GetCurrentURL')).value);
    }
    await toMain();
    return urls;
  }

  test('Firefox: a consent window goes with its page, and none opens without a click', async () => {
    await ask(ASKING, list(), { click: false });
    const r = await responseOf();
    assert.equal(r.code, 'CONSENT_DENIED', JSON.stringify(r));
    assert.equal((await windowUrls()).filter(consentUrl).length, 0);

    await ask(ASKING, list());
    await marionette.switchToWindow(consentUrl);
    await waitFor(() => marionette.run('return document.body.dataset.ready === "true";'), 10000, 'the window');
    assert.equal(await marionette.run('return document.getElementById("origin").textContent;'), ASKING);
    // The asking page goes to the genuine site; its window must not stay over it.
    await toMain();
    await marionette.navigate(`${GENUINE}/tests/blank.html`);
    await waitFor(async () => (await windowUrls()).filter(consentUrl).length === 0, 5000,
                  'the consent window to close with its page');
    assert.equal(await siteOf(ASKING), 'prompt');
  });

  test('Firefox: a click as the window comes back takes nothing; "Remember" and "Allow" allow for good', async () => {
    await ask(ASKING, list());
    await marionette.switchToWindow(consentUrl);
    await waitFor(() => marionette.run('return document.body.dataset.armed === "true";'), 10000, 'the window');
    const answeredEarly = await marionette.run(`
      window.dispatchEvent(new FocusEvent('blur'));
      window.dispatchEvent(new FocusEvent('focus'));
      document.getElementById('remember').click();
      document.getElementById('allow').click();
      return document.getElementById('remember').checked || document.body.dataset.armed === 'true';`);
    assert.equal(answeredEarly, false);
    await answerConsentMarionette(marionette, 'always', waitFor);
    assert.equal((await responseOf()).answer?.data?.containers, 'alpha');
    assert.equal(await siteOf(ASKING), 'allowed');
  });

  test('Firefox: the blocklist holds for a trailing dot, any case and any port', async () => {
    const seen = [];
    for (const origin of [`https://blocked.test.:${server.tlsPort}`, `https://old.intranet.test:${server.tlsPort}`]) {
      seen.push([origin, await siteOf(origin)]);
    }
    assert.deepEqual(seen.map(([, s]) => s), ['refused', 'refused'], JSON.stringify(seen));
  });

  test('Firefox: the PIN window labels and shortens what the page named', async () => {
    await ask(PIN_SITE, askPin());
    await marionette.switchToWindow((url) => url.startsWith('moz-extension://') && url.includes('/pin.html?'));
    await waitFor(() => marionette.run('return document.body.dataset.ready === "true";'), 10000, 'the PIN window');
    const shown = await marionette.run(`return { labels: [...document.querySelectorAll('dt')].map((d) => d.textContent),
      provider: document.getElementById('provider').textContent,
      container: document.getElementById('container').textContent };`);
    await marionette.run('document.getElementById("cancel").click();');
    assert.ok(shown.labels.includes('Provider, as the site names it'), shown.labels.join('|'));
    checkSiteText(shown.provider, PAGE_PROVIDER);
    checkSiteText(shown.container, PAGE_CONTAINER);
    assert.equal((await responseOf()).code, 'PIN_CANCELLED');
  });
});
