'use strict';

(async () => {
  const api = globalThis.browser ?? globalThis.chrome;
  const $ = (id) => document.getElementById(id);
  const ARM_DELAY_MS = 600;
  const prompt = new URLSearchParams(location.search).get('prompt');
  const info = await api.runtime.sendMessage({ kind: 'consent-info', prompt });
  if (!info || info.gone) {
    document.body.textContent = 'This request is no longer waiting.';
    return;
  }
  $('origin').textContent = info.origin.origin;
  $('scheme').textContent = info.origin.scheme;
  $('host').textContent = info.origin.host;
  $('port').textContent = info.origin.port + (info.origin.defaultPort ? ' (default)' : '');
  if (info.topOrigin !== info.origin.origin) {
    $('top').textContent = info.topOrigin ?? '(a page that is not a web site)';
    $('top').hidden = false;
    $('topLabel').hidden = false;
    $('frameNote').hidden = false;
  }
  $('action').textContent = info.action ? `It asks to ${info.action}.` : 'It asks to use the signing host.';
  // A page can time its request to the user's click on something else, or
  // cover the window and uncover it under the pointer: a window that opens,
  // comes back to the front or becomes visible takes no click for a moment.
  // (The controls start disabled in the page itself.) Allowing for good takes
  // two clicks in two places: the box, then Allow.
  const controls = ['remember', 'allow', 'deny'].map($);
  let armTimer = null;
  const disarm = () => {
    clearTimeout(armTimer);
    armTimer = null;
    for (const c of controls) c.disabled = true;
    document.body.dataset.armed = 'false';
  };
  const arm = () => {
    disarm();
    armTimer = setTimeout(() => {
      for (const c of controls) c.disabled = false;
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
  const answer = async (decision) => {
    if (answered || $('allow').disabled) return;
    answered = true;
    await api.runtime.sendMessage({ kind: 'consent-decision', prompt, decision });
    window.close();
  };
  $('allow').addEventListener('click', () => answer($('remember').checked ? 'always' : 'once'));
  $('deny').addEventListener('click', () => answer('deny'));
  arm();
  await new Promise((resolve) => setTimeout(resolve, ARM_DELAY_MS));
  // Keeps the background running while the user thinks.
  setInterval(() => api.runtime.sendMessage({ kind: 'keepalive' }).catch(() => {}), 20000);
  document.body.dataset.ready = 'true';
})();
