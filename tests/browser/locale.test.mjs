// The extension's windows as a Russian-speaking user meets them, in Chromium
// and Firefox under a Russian browser locale: the consent window and the
// options page read in Russian, name the extension, show the asking site by
// its registrable domain and wrap its address only between labels; and the
// consent window works from the keyboard as a dialog does (its focus, Tab
// order, Escape, Enter, and no Enter that was held before it could take one).
// The real host and provider stand behind the extension.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, chromiumArgs, chromiumExtensionId, closeWorld, createContainer, extensionDir, findExecutable,
  loadPlaywright, makeWorld, register, waitFor, writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { post, request } from './support/pagechannel.mjs';
import { extensionWindows, launchFirefox } from './support/browsers.mjs';

const ru = JSON.parse(fs.readFileSync(path.join(extensionDir, '_locales', 'ru', 'messages.json'), 'utf8'));
const RU = (key) => ru[key].message;

// A host made to look like a bank's: its registrable domain is evil.test, and
// it is long enough to wrap in the window.
const DECEPTIVE = 'secure-login.bank.example.org.verify-session-now.evil.test';

let world, server;

/** Throws, naming the package, when Debian's browser (not one of the caller's) has no Russian to switch to. */
function needRussian(envName, file, pkg) {
  if (!process.env[envName] && !fs.existsSync(file)) {
    throw new Error(`${file} is missing: install ${pkg} (scripts/apt-packages.txt)`);
  }
}

before(async () => {
  world = makeWorld('locale');
  createContainer(world, 'alpha', '12345678');
  register(world, writeHostWrapper(world));
  server = await startTestServer(world, { tls: true });
});

after(() => closeWorld({ server, world }));

const list = () => request('getListContainer', { providerName: PROVIDER_2012 });

/** Presses `key` in a window that closes itself on it: the key's release may find it gone. */
async function pressClosing(w, key) {
  await w.keyboard.press(key).catch((e) => { if (!w.isClosed()) throw e; });
}

/**
 * What the consent window shows and how its address wraps: in the window,
 * where each line of #origin starts (by the character that starts it).
 */
const READ_CONSENT = `(() => {
  const $ = (id) => document.getElementById(id);
  const text = (el) => el.textContent.replace(/\\s+/g, ' ').trim();
  const origin = $('origin');
  const walker = document.createTreeWalker(origin, NodeFilter.SHOW_TEXT);
  const lineStarts = [];
  let top = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getClientRects()[0];
      if (!r) continue;
      if (top !== null && r.top > top + 2) lineStarts.push(node.data.slice(i));
      top = r.top;
    }
  }
  const dialog = document.querySelector('[role="dialog"]');
  return {
    lang: document.documentElement.lang,
    title: document.title,
    brand: text(document.querySelector('.brand')),
    brandIcon: document.querySelector('.brand img')?.naturalWidth > 0,
    heading: text($('heading')),
    labelledBy: text($(dialog.getAttribute('aria-labelledby'))),
    describedBy: dialog.getAttribute('aria-describedby').split(' ').map((id) => text($(id))),
    site: text($('site')),
    origin: origin.textContent,
    emphasised: [...origin.querySelectorAll('strong')].map((s) => s.textContent),
    lineStarts,
    action: text($('action')),
    allows: text($('allows')),
    remember: text(document.querySelector('label')),
    deny: text($('deny')),
    allow: text($('allow')),
    labels: [...document.querySelectorAll('dt:not([hidden])')].map(text),
  };
})()`;

/** The options page's texts, one allowed site's row and its Revoke button. */
const READ_OPTIONS = `(() => {
  const text = (el) => el.textContent.replace(/\\s+/g, ' ').trim();
  const row = document.querySelector('#sites tr');
  const button = row?.querySelector('button');
  return {
    lang: document.documentElement.lang,
    title: document.title,
    brand: text(document.querySelector('.brand')),
    headings: [...document.querySelectorAll('h1')].map(text),
    columns: [...document.querySelectorAll('thead th')].map(text),
    row: row ? [...row.cells].slice(0, 3).map(text) : null,
    revoke: button ? { text: text(button), name: button.getAttribute('aria-label') } : null,
    policy: [...document.querySelectorAll('dt')].map(text),
  };
})()`;

function checkRussianConsent(shown, origin) {
  assert.equal(shown.lang, 'ru');
  assert.equal(shown.title, RU('consentTitle'));
  assert.equal(shown.brand, 'Orvex Data Signed');
  assert.ok(shown.brandIcon, 'the extension\'s icon did not load');
  assert.equal(shown.heading, RU('consentHeading'));
  assert.equal(shown.labelledBy, shown.heading);
  // What the request does, in the window's sentence around the background's name for it.
  assert.match(shown.action, /^Сайт хочет .+\.$/);
  assert.deepEqual(shown.describedBy.slice(1), [shown.action, RU('consentAllows')]);
  assert.equal(shown.site, 'evil.test');
  assert.equal(shown.describedBy[0], 'evil.test');
  assert.equal(shown.origin, origin);
  assert.deepEqual(shown.emphasised, ['evil.test']);
  assert.ok(shown.lineStarts.length > 0, 'the address fits one line: the wrapping is not seen');
  // A line starts only with a label's dot, the host after "//", or the port.
  for (const start of shown.lineStarts) assert.match(start, /^(\.|:\d|secure-login\.)/, `a line starts with ${start}`);
  assert.match(shown.allows, /подтверд/);
  assert.equal(shown.remember, RU('consentRemember'));
  assert.deepEqual([shown.deny, shown.allow], ['Запретить', 'Разрешить']);
  assert.deepEqual(shown.labels, ['Схема', 'Узел', 'Порт']);
}

function checkRussianOptions(shown, origin) {
  assert.equal(shown.lang, 'ru');
  assert.equal(shown.title, RU('optionsTitle'));
  assert.equal(shown.brand, 'Orvex Data Signed');
  assert.deepEqual(shown.headings, [RU('optionsHeading'), RU('optionsPolicyHeading')]);
  assert.deepEqual(shown.columns, ['Сайт', 'Разрешён', 'Последнее обращение', 'Действия']);
  assert.equal(shown.row[0], origin);
  // A date as Russian writes it (dd.mm.yyyy), not the system's or English.
  assert.match(shown.row[1], /^\d{2}\.\d{2}\.\d{4}/);
  assert.deepEqual(shown.revoke, { text: 'Отозвать', name: `Отозвать разрешение у ${origin}` });
  assert.deepEqual(shown.policy, ['Разрешены', 'Запрещены', 'Подпись без подтверждения']);
}

describe('Chromium in Russian', () => {
  const windows = extensionWindows();
  let context, page;

  before(async () => {
    // Without its Russian resources Chromium stays in English whatever it is told.
    needRussian('ORVEX_CHROMIUM', '/usr/lib/chromium/locales/ru.pak', 'chromium-l10n');
    const { chromium } = loadPlaywright();
    // Chromium on Linux takes its language from the environment; --lang for the rest.
    const env = { ...world.env(), LANGUAGE: 'ru' };
    context = await chromium.launchPersistentContext(path.join(world.home, '.config', 'chromium'), {
      executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
      headless: true,
      env,
      timeout: 60000,
      ignoreHTTPSErrors: true,
      args: chromiumArgs(extensionDir, ['--lang=ru', '--host-resolver-rules=MAP *.test 127.0.0.1',
                                        '--ignore-certificate-errors']),
    });
    context.setDefaultTimeout(60000);
    windows.track(context);
    page = await context.newPage();
  });

  after(async () => {
    await context?.close().catch(() => {});
  });

  const at = (host) => `https://${host}:${server.tlsPort}`;

  test('the consent window reads in Russian, the asking site by its registrable domain', async () => {
    const origin = at(DECEPTIVE);
    await page.goto(`${origin}/tests/blank.html`);
    const pending = post(page, list());
    const w = await windows.next('consent.html');
    // Playwright gives every page its own viewport; the window's is the background's size for it.
    await w.setViewportSize({ width: 520, height: 460 });
    checkRussianConsent(await w.evaluate(READ_CONSENT), origin);
    await pressClosing(w, 'Escape');
    assert.equal((await pending).code, 'CONSENT_DENIED');
  });

  test('the consent window from the keyboard: focus, Tab order, Escape at once, Enter once armed', async () => {
    await page.goto(`${at('keys.test')}/tests/blank.html`);
    let pending = post(page, list());
    let w = await windows.next('consent.html');
    const focused = () => w.evaluate(() => document.activeElement.id);
    // The dialog itself has the focus: a key pressed at once lands on no control.
    assert.equal(await focused(), 'dialog');
    await w.waitForSelector('body[data-armed="true"]');
    const order = [];
    for (let i = 0; i < 3; i++) {
      await w.keyboard.press('Tab');
      order.push(await focused());
    }
    assert.deepEqual(order, ['remember', 'deny', 'allow']);
    // Escape denies even before the window takes clicks: no page gains by a "no".
    await w.evaluate(() => {
      window.dispatchEvent(new FocusEvent('blur'));
      window.dispatchEvent(new FocusEvent('focus'));
    });
    assert.equal(await w.evaluate(() => document.body.dataset.armed), 'false');
    await pressClosing(w, 'Escape');
    assert.equal((await pending).code, 'CONSENT_DENIED');

    // Enter held down as the window comes up repeats into it: neither the press
    // (the window is not armed yet) nor its repeats (once it is) allow anything.
    // The Escape after them tells: had Enter allowed, the site would be allowed.
    await page.goto(`${at('enter.test')}/tests/blank.html`);
    pending = post(page, list());
    w = await windows.next('consent.html');
    // As the window comes (back) to the front it takes no input for a moment.
    await w.evaluate(() => {
      window.dispatchEvent(new FocusEvent('blur'));
      window.dispatchEvent(new FocusEvent('focus'));
    });
    await w.keyboard.down('Enter');
    await w.waitForSelector('body[data-armed="true"]');
    await w.keyboard.down('Enter'); // a repeat of the held key
    await w.keyboard.up('Enter');
    await pressClosing(w, 'Escape');
    assert.equal((await pending).code, 'CONSENT_DENIED', 'a held Enter allowed the site');

    // A new press once the window is armed allows, for this page only.
    await page.goto(`${at('fresh.test')}/tests/blank.html`);
    pending = post(page, list());
    w = await windows.next('consent.html');
    await w.waitForSelector('body[data-armed="true"]');
    await pressClosing(w, 'Enter');
    const answer = await pending;
    assert.equal(answer.answer?.data?.containers, 'alpha', JSON.stringify(answer));
  });

  test('the options page reads in Russian and names each Revoke button by its site', async () => {
    // Allowed for good from the keyboard: the box with Space, then Enter.
    const origin = at('remembered.test');
    await page.goto(`${origin}/tests/blank.html`);
    const pending = post(page, list());
    const w = await windows.next('consent.html');
    await w.waitForSelector('body[data-armed="true"]');
    await w.keyboard.press('Tab');
    await w.keyboard.press('Space');
    await pressClosing(w, 'Enter');
    assert.equal((await pending).answer?.data?.containers, 'alpha');

    const options = await context.newPage();
    await options.goto(`chrome-extension://${chromiumExtensionId()}/options.html`);
    await options.waitForSelector('body[data-ready="true"]');
    checkRussianOptions(await options.evaluate(READ_OPTIONS), origin);
    // Revoke from the keyboard; the focus stays in the table's place, not at the page's start.
    await options.focus(`#sites tr[data-origin="${origin}"] button`);
    await options.keyboard.press('Enter');
    await waitFor(() => options.evaluate((o) => !document.querySelector(`#sites tr[data-origin="${o}"]`), origin),
                  10000, 'the site to go from the list');
    // The list is empty now: its note says so and holds the focus the button had.
    assert.deepEqual(await options.evaluate(() => [document.getElementById('none').hidden, document.activeElement.id]),
                     [false, 'none']);
    await options.close();
  });
});

describe('Firefox in Russian', () => {
  let firefox, marionette, mainWindow;
  const consentUrl = (url) => url.startsWith('moz-extension://') && url.includes('/consent.html?');

  before(async () => {
    needRussian('ORVEX_FIREFOX', '/usr/lib/firefox-esr/browser/extensions/langpack-ru@firefox-esr.mozilla.org.xpi',
                'firefox-esr-l10n-ru');
    firefox = await launchFirefox(world, {
      prefs: { 'intl.locale.requested': 'ru', 'network.dns.localDomains': `${DECEPTIVE},remembered.test` },
    });
    ({ marionette, mainWindow } = firefox);
  });

  after(() => firefox?.stop());

  const toMain = () => marionette.command('WebDriver:SwitchToWindow', { handle: mainWindow });

  /** Switches to the window whose URL `matches`, past windows that close as they are looked at. */
  const switchTo = (matches) => waitFor(async () => {
    for (const handle of await marionette.command('WebDriver:GetWindowHandles')) {
      try {
        await marionette.command('WebDriver:SwitchToWindow', { handle, focus: false });
        if (matches((await marionette.command('WebDriver:GetCurrentURL')).value)) return handle;
      } catch { /* gone */ }
    }
    return null;
  }, 20000, 'the window');

  /** Sends `body` from a click in `origin`'s page; response() waits for its answer. */
  async function ask(origin, body) {
    await toMain();
    await marionette.navigate(`${origin}/tests/blank.html`);
    await marionette.run(`
      window.__response = null;
      window.addEventListener('message', (e) => {
        if (e.data?.id === 'ff' && e.data.type === 'orvex-data-signed-response') window.__response = e.data;
      });
      const button = document.createElement('button');
      button.id = 'ask';
      button.addEventListener('click', () => window.postMessage({ type: 'orvex-data-signed-request', id: 'ff',
                                                                  ...arguments[0] }, location.origin));
      document.body.append(button);`, [body]);
    const el = await marionette.command('WebDriver:FindElement', { using: 'css selector', value: '#ask' });
    await marionette.command('WebDriver:ElementClick', { id: Object.values(el.value ?? el)[0] });
  }

  async function response() {
    await toMain();
    return waitFor(() => marionette.run('return window.__response;'), 30000, 'the response');
  }

  /** Presses a key in the current window, which closes itself on it (the key's release may find it gone). */
  const keyClosing = (value) => marionette.command('WebDriver:PerformActions', { actions: [{
    type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }] })
    .catch((e) => { if (!/no such window/.test(e.message)) throw e; });

  test('Firefox: the consent window and the options page read in Russian; Escape denies', async () => {
    const origin = `https://${DECEPTIVE}:${server.tlsPort}`;
    await ask(origin, list());
    await switchTo(consentUrl);
    await waitFor(() => marionette.run('return document.body.dataset.ready === "true";'), 10000, 'the window');
    const consentAt = (await marionette.command('WebDriver:GetCurrentURL')).value;
    checkRussianConsent(await marionette.run(`return ${READ_CONSENT};`), origin);
    // A web page's window may not open the extension's pages: the extension's own window does.
    await marionette.run('browser.runtime.openOptionsPage();');
    await switchTo(consentUrl);
    await keyClosing('\uE00C'); // Escape, with the window in the background: denying needs no wait
    assert.equal((await response()).code, 'CONSENT_DENIED');

    // Allowed for good (a denied site is not asked again for a while), then seen in the options page.
    const remembered = `https://remembered.test:${server.tlsPort}`;
    await ask(remembered, list());
    await switchTo(consentUrl);
    await waitFor(() => marionette.run('return document.body.dataset.armed === "true";'), 10000, 'the window');
    await marionette.run('document.getElementById("remember").click();');
    await keyClosing('\uE007'); // Enter
    assert.equal((await response()).answer?.data?.containers, 'alpha');
    await switchTo((url) => url === new URL('options.html', consentAt).href);
    await waitFor(() => marionette.run('return document.querySelectorAll("#sites tr").length === 1;'), 10000,
                  'the options page to list the site');
    checkRussianOptions(await marionette.run(`return ${READ_OPTIONS};`), remembered);
  });
});
