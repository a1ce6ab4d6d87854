'use strict';

(async () => {
  const api = globalThis.browser ?? globalThis.chrome;
  const C = globalThis.OrvexCommon;
  const { t } = C;
  const $ = (id) => document.getElementById(id);
  const ARM_DELAY_MS = 600;
  C.applyI18n(document);
  const prompt = new URLSearchParams(location.search).get('prompt');
  const info = await api.runtime.sendMessage({ kind: 'consent-info', prompt });
  if (!info || info.gone) {
    $('dialog').replaceChildren(Object.assign(document.createElement('p'), { textContent: t('windowGone') }));
    return;
  }
  // The registrable domain first and large: "bank.example.org.evil.test" is evil.test's.
  $('site').textContent = C.registrableDomain(info.origin.host);
  C.renderOrigin($('origin'), info.origin.origin);
  $('scheme').textContent = info.origin.scheme;
  $('host').textContent = info.origin.host;
  $('port').textContent = info.origin.defaultPort ? t('consentPortDefault', info.origin.port) : info.origin.port;
  if (info.topOrigin !== info.origin.origin) {
    if (info.topOrigin) C.renderOrigin($('top'), info.topOrigin);
    else $('top').textContent = t('consentTopNotSite');
    $('top').hidden = false;
    $('topLabel').hidden = false;
    $('frameNote').hidden = false;
  }
  // The action in the window's language where the background names it, else
  // the background's own (English) words for it.
  const ACTION_TEXTS = {
    getListContainer: () => t('consentAction_getListContainer'),
    getCertificate: () => t('consentAction_getCertificate'),
    openCryptoProvider: () => t('consentAction_openCryptoProvider'),
    closeCryptoProvider: () => t('consentAction_closeCryptoProvider'),
    getSignature: () => t('consentAction_getSignature'),
  };
  const actionText = Object.hasOwn(ACTION_TEXTS, info.actionName ?? '') ? ACTION_TEXTS[info.actionName]()
    : info.action;
  $('action').textContent = actionText ? t('consentAction', actionText) : t('consentActionUnknown');

  // A page can time its request to the user's click on something else, or
  // cover the window and uncover it under the pointer: a window that opens,
  // comes back to the front or becomes visible takes no click for a moment.
  // (The controls start disabled in the page itself.) Allowing for good takes
  // two clicks in two places: the box, then Allow.
  const controls = ['remember', 'allow', 'deny'].map($);
  let armTimer = null;
  let armed = false;
  const disarm = () => {
    clearTimeout(armTimer);
    armTimer = null;
    armed = false;
    for (const c of controls) c.disabled = true;
    document.body.dataset.armed = 'false';
  };
  const arm = () => {
    disarm();
    armTimer = setTimeout(() => {
      for (const c of controls) c.disabled = false;
      armed = true;
      document.body.dataset.armed = 'true';
    }, ARM_DELAY_MS);
  };
  window.addEventListener('blur', disarm);
  window.addEventListener('focus', arm);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') arm();
    else disarm();
  });
  let answered = false;
  // Denying needs no wait: no page gains by the user's saying no.
  const answer = async (decision) => {
    if (answered || (decision !== 'deny' && !armed)) return;
    answered = true;
    await api.runtime.sendMessage({ kind: 'consent-decision', prompt, decision });
    window.close();
  };
  $('allow').addEventListener('click', () => answer($('remember').checked ? 'always' : 'once'));
  $('deny').addEventListener('click', () => answer('deny'));

  // The keyboard as in any dialog: Escape denies, Enter presses Allow (a
  // focused button takes Enter itself). Enter counts only as a new press
  // begun once the controls took input: a key held down, or pressed as the
  // window came up, while the user was typing into the page, repeats into
  // the window and must not allow anything.
  const keysDown = new Set();
  document.addEventListener('keydown', (event) => {
    const fresh = !event.repeat && !keysDown.has(event.key);
    keysDown.add(event.key);
    if (event.key === 'Escape') {
      event.preventDefault();
      answer('deny');
    } else if (event.key === 'Enter' && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      if (fresh && armed && !event.isComposing) $('allow').click();
    }
  });
  document.addEventListener('keyup', (event) => keysDown.delete(event.key));
  // A key pressed before the window is armed stays "down" until released.
  window.addEventListener('blur', () => keysDown.clear());

  // The dialog itself takes the focus, so that a screen reader reads its
  // title and description, and a key pressed at once lands on no control.
  $('dialog').focus();
  arm();
  await new Promise((resolve) => setTimeout(resolve, ARM_DELAY_MS));
  // Keeps the background running while the user thinks.
  setInterval(() => api.runtime.sendMessage({ kind: 'keepalive' }).catch(() => {}), 20000);
  document.body.dataset.ready = 'true';
})();
