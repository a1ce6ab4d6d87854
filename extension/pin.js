'use strict';

(async () => {
  const api = globalThis.browser ?? globalThis.chrome;
  const $ = (id) => document.getElementById(id);
  const request = new URLSearchParams(location.search).get('request');
  const info = await api.runtime.sendMessage({ kind: 'pin-info', request });
  if (!info || info.gone) {
    document.body.textContent = 'This request is no longer waiting.';
    return;
  }
  $('origin').textContent = info.origin.origin;
  if (info.topOrigin && info.topOrigin !== info.origin.origin) {
    $('top').textContent = info.topOrigin;
    $('top').hidden = false;
    $('topLabel').hidden = false;
  }
  $('provider').textContent = info.providerName || '(not named)';
  $('container').textContent = info.containerName || '(the container opened before)';
  $('form').addEventListener('submit', async (event) => {
    event.preventDefault();
    await api.runtime.sendMessage({ kind: 'pin-submit', request, pin: $('pin').value });
    window.close();
  });
  $('cancel').addEventListener('click', async () => {
    await api.runtime.sendMessage({ kind: 'pin-submit', request, pin: null });
    window.close();
  });
  setInterval(() => api.runtime.sendMessage({ kind: 'keepalive' }).catch(() => {}), 20000);
  $('pin').focus();
  document.body.dataset.ready = 'true';
})();
