// The signing confirmation: who asks, which certificate signs, what is signed
// and in which form, with the PIN field when the extension asks for it.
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
  const locale = t('localeCode');
  const count = info.documents.length;
  $('heading').textContent = count === 1 ? t('sign_heading') : t('sign_headingBatch', count);
  $('documentsHeading').textContent = count === 1 ? t('sign_documentsOne') : t('sign_documentsMany', count);

  // The registrable domain first and large: "bank.example.org.evil.test" is evil.test's.
  $('site').textContent = C.registrableDomain(info.origin.host);
  C.renderOrigin($('origin'), info.origin.origin);
  if (info.topOrigin !== info.origin.origin) {
    if (info.topOrigin) C.renderOrigin($('top'), info.topOrigin);
    else $('top').textContent = t('consentTopNotSite');
    $('top').hidden = false;
    $('topLabel').hidden = false;
  }

  const cert = info.certificate ? globalThis.OrvexX509.parseCertificateBase64(info.certificate) : null;
  const date = (d) => d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  if (cert) {
    $('cert').hidden = false;
    $('subject').textContent = cert.subject;
    $('issuer').textContent = cert.issuer;
    $('validity').textContent = t('sign_certValidity', date(cert.notBefore), date(cert.notAfter));
    const now = new Date();
    let warn = '';
    if (cert.notAfter < now) warn = t('sign_certExpired');
    else if (cert.notBefore > now) warn = t('sign_certNotYet');
    $('certWarn').textContent = warn;
    $('certWarn').hidden = !warn;
  } else {
    $('certWarn').textContent = info.certificateError ? t('sign_certUnread', info.certificateError)
      : t('sign_certUnparsed');
    $('certWarn').hidden = false;
  }
  $('provider').textContent = info.providerName || t('sign_notNamed');
  $('container').textContent = info.containerName || t('sign_openedBefore');

  // The word for bytes takes the number's plural form (Russian has three).
  const plural = new Intl.PluralRules(locale);
  const bytes = (n) => t(`sign_bytes_${plural.select(n)}`, new Intl.NumberFormat(locale).format(n));
  // Hex in groups of four, so that the eye can compare it with the page's.
  const grouped = (h) => h.replace(/(.{4})(?=.)/g, '$1 ');
  for (const doc of info.documents) {
    const li = document.createElement('li');
    li.dataset.kind = doc.kind;
    if (doc.name) {
      const name = document.createElement('span');
      name.className = 'doc-name';
      name.textContent = doc.name;
      li.append(name, ' ');
    }
    const facts = document.createElement('span');
    facts.className = 'doc-facts';
    if (doc.kind === 'file') {
      facts.textContent = doc.size !== null ? bytes(doc.size) : t('sign_sizeUnknown');
    } else if (doc.kind === 'content') {
      facts.textContent = doc.size === null ? t('sign_notBase64')
        : t('sign_contentFacts', bytes(doc.size), grouped(doc.fingerprint));
    } else if (doc.kind === 'digest') {
      facts.textContent = doc.digest === null ? t('sign_notBase64') : t('sign_digestFacts', grouped(doc.digest));
    } else {
      facts.textContent = t('sign_nothing');
    }
    li.append(facts);
    $('documents').append(li);
  }
  const FORMS = { RAW: 'sign_formRaw', 'PKCS#7': 'sign_formPkcs7', 'CAdES-BES': 'sign_formCadesBes',
                  'CAdES-T': 'sign_formCadesT' };
  $('form-name').textContent = t(FORMS[info.form] ?? 'sign_formRaw');

  const pin = info.askPin ? $('pin') : null;
  $('pinBox').hidden = !pin;
  globalThis.OrvexDialog.run(id, info, {
    form: $('form'), ok: $('sign'), cancel: $('cancel'), pin, pinBox: $('pinBox'), state: $('pinState'),
    working: $('working'), focusFirst: $('dialog'),
  });
  document.body.dataset.ready = 'true';
})();
