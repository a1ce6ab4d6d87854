// The extension's signing confirmation (sign.html) as its user meets it: read
// what it shows, press Sign (with a PIN where it asks for one) or Cancel, or
// close it. Tests whose subject is not the confirmation let every one be
// answered "Sign" as it opens, in Chromium (a listener on the context) and in
// Firefox (looked for between the test's own Marionette commands).
import { chromiumExtensionId, clickClosing, waitFor } from './env.mjs';

const isSignUrl = (url) => url.startsWith(`chrome-extension://${chromiumExtensionId()}/sign.html`);

/** What the window shows, as text. */
export async function readConfirmation(w) {
  return w.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (id) => ($(id) && !$(id).hidden ? $(id).textContent : null);
    return {
      heading: text('heading'),
      site: text('site'),
      origin: text('origin'),
      top: text('top'),
      subject: $('cert').hidden ? null : text('subject'),
      issuer: $('cert').hidden ? null : text('issuer'),
      validity: $('cert').hidden ? null : text('validity'),
      certWarn: text('certWarn'),
      documents: [...document.querySelectorAll('#documents li')].map((li) => ({ kind: li.dataset.kind,
                                                                                text: li.textContent })),
      form: text('form-name'),
      pinShown: !$('pinBox').hidden,
      pinState: text('pinState'),
      state: document.body.dataset.state,
      focused: document.activeElement?.id ?? null,
    };
  });
}

/**
 * Answers the confirmation window `w`: 'sign' (typing `pin` first when given),
 * 'cancel' or 'close'. Waits until the window takes input, as a user must.
 */
export async function answerConfirmation(w, decision = 'sign', { pin } = {}) {
  await w.waitForSelector('body[data-ready="true"]');
  if (decision === 'close') {
    await w.close();
    return;
  }
  if (decision === 'cancel') {
    await clickClosing(w, '#cancel');
    return;
  }
  await w.waitForSelector('body[data-armed="true"]');
  if (pin !== undefined) await w.fill('#pin', pin);
  await clickClosing(w, '#sign');
}

/**
 * Presses Sign in every confirmation window `context` opens from now on;
 * returns a function that stops doing so.
 */
export function confirmEverySignature(context) {
  const onPage = async (p) => {
    try {
      await waitFor(() => p.url() !== '' && p.url() !== 'about:blank', 10000, 'the window\'s address');
      if (!isSignUrl(p.url())) return;
      await answerConfirmation(p, 'sign');
    } catch (e) {
      // The request went (cancelled, timed out) and its window with it.
      if (!p.isClosed()) throw e;
    }
  };
  context.on('page', onPage);
  return () => context.off('page', onPage);
}

/**
 * Firefox: presses Sign in each confirmation window that is open and takes
 * input, then switches back to `mainWindow`. Resolves with how many it
 * answered. Runs between the test's own commands: Marionette has one current
 * window at a time.
 */
export async function confirmOpenSignaturesMarionette(marionette, mainWindow) {
  let answered = 0;
  const handles = await marionette.command('WebDriver:GetWindowHandles');
  for (const handle of handles) {
    if (handle === mainWindow) continue;
    try {
      await marionette.command('WebDriver:SwitchToWindow', { handle, focus: false });
      const { value } = await marionette.command('WebDriver:GetCurrentURL');
      if (!value.startsWith('moz-extension://') || !value.includes('/sign.html?')) continue;
      // Brought to the front as the user would: the window takes input only a moment after it has the focus.
      await marionette.command('WebDriver:SwitchToWindow', { handle, focus: true });
      const pressed = await marionette.run(`
        if (document.body.dataset.armed !== 'true' || document.body.dataset.busy === 'true') return false;
        document.getElementById('sign').click();
        return true;`);
      if (pressed) answered++;
    } catch { /* the window closed meanwhile */ }
  }
  // Without taking the focus back, which would make the confirmation wait anew.
  await marionette.command('WebDriver:SwitchToWindow', { handle: mainWindow, focus: false });
  return answered;
}

/**
 * Resolves with what `check()` gives once truthy, answering the confirmation
 * windows that open meanwhile (Firefox, through Marionette).
 */
export async function waitConfirming(marionette, mainWindow, check, timeoutMs, what) {
  return waitFor(async () => {
    const v = await check();
    if (v) return v;
    await confirmOpenSignaturesMarionette(marionette, mainWindow);
    return null;
  }, timeoutMs, what);
}

/** A firefoxPage() (browsers.mjs) whose results answer the confirmation windows that open meanwhile. */
export function confirmingFirefoxPage(page, marionette, mainWindow) {
  return {
    ...page,
    result(id, waitMs = 30000) {
      return waitConfirming(marionette, mainWindow,
                            () => marionette.run('return window.__orvex?.[arguments[0]] ?? null;', [id]), waitMs,
                            `the response to ${id}`);
    },
    async post(body, waitMs) {
      return this.result(await this.start(body), waitMs);
    },
  };
}
