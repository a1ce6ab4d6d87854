// The PIN window of a request that asks the extension for the PIN (askPin)
// without a signing confirmation: opening a container, reading a certificate,
// or a signature the administrator lets through unconfirmed.
'use strict';

(async () => {
  const api = globalThis.browser ?? globalThis.chrome;
  const C = globalThis.OrvexCommon;
  const { t } = C;
  const $ = (id) => document.getElementById(id);
  C.applyI18n(document);
  const id = new URLSearchParams(location.search).get('dialog');
  const info = await api.runtime.sendMessage({ kind: 'dialog-info', dialog: id });
  if (!info || info.gone) {
    $('dialog').replaceChildren(Object.assign(document.createElement('p'), { textContent: t('windowGone') }));
    return;
  }
  $('site').textContent = C.registrableDomain(info.origin.host);
  C.renderOrigin($('origin'), info.origin.origin);
  if (info.topOrigin && info.topOrigin !== info.origin.origin) {
    C.renderOrigin($('top'), info.topOrigin);
    $('top').hidden = false;
    $('topLabel').hidden = false;
  }
  $('provider').textContent = info.providerName || t('sign_notNamed');
  $('container').textContent = info.containerName || t('sign_openedBefore');
  // Typing a PIN is no decision a page could steal with a timed click: OK needs no wait.
  globalThis.OrvexDialog.run(id, info, {
    form: $('form'), ok: $('ok'), cancel: $('cancel'), pin: $('pin'), pinBox: $('pinBox'), state: $('pinState'),
    working: $('working'), focusFirst: $('pin'),
  }, { waitBeforeOk: false });
  document.body.dataset.ready = 'true';
})();
