'use strict';

(async () => {
  const api = globalThis.browser ?? globalThis.chrome;
  const $ = (id) => document.getElementById(id);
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
  // A page can time its request to the user's click on something else; the
  // window opening under the pointer must not take that click as an answer.
  // (The buttons start disabled in the page itself.)
  await new Promise((resolve) => setTimeout(resolve, 600));
  ['once', 'always', 'deny'].forEach((id) => { $(id).disabled = false; });
  for (const decision of ['once', 'always', 'deny']) {
    $(decision).addEventListener('click', async () => {
      await api.runtime.sendMessage({ kind: 'consent-decision', prompt, decision });
      window.close();
    });
  }
  // Keeps the background running while the user thinks.
  setInterval(() => api.runtime.sendMessage({ kind: 'keepalive' }).catch(() => {}), 20000);
  document.body.dataset.ready = 'true';
})();
