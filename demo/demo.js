import { OrvexSigner, SIGNATURE_CADES_T, SIGNATURE_RAW, VERSION } from '/client/orvex-signer.js';
import { parseCertificate, nameToString, base64ToBytes } from './asn1.js';
import { LANGUAGES, STRINGS, format, pickLanguage } from './strings.js';

// The providers the host knows; the page offers those that are installed.
const PROVIDERS = [
  'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider',
  'Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider',
  'Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider',
  'Crypto-Pro GOST R 34.10-2012 KC1 CSP',
  'Crypto-Pro GOST R 34.10-2012 KC2 CSP',
  'Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP',
  'Crypto-Pro GOST R 34.10-2012 KC2 Strong CSP',
  'Crypto-Pro GOST R 34.10-2001 KC1 CSP',
  'Crypto-Pro GOST R 34.10-2001 KC2 CSP',
  'Microsoft Strong Cryptographic Provider',
  'Avest CSP Bel',
  'NTCrypto STB 34.101.45 Cryptographic Provider',
];
const LANGUAGE_KEY = 'orvex-demo-language';

const $ = (id) => document.getElementById(id);
const signer = new OrvexSigner();
let handle = null;
let containersByProvider = null; // provider -> names, once looked up
let controller = null;
let saveUrl = null;
let lang = 'en';

function storedLanguage() {
  try {
    return localStorage.getItem(LANGUAGE_KEY);
  } catch {
    return null; // storage refused (private mode, a sandboxed frame)
  }
}

const t = (key, values) => format(lang, key, values);
const advice = (code) => STRINGS[lang].advice[code] ?? STRINGS.en.advice[code] ?? t('somethingWrong');
const formName = (type) => t(`form${type}`);

function applyLanguage(next) {
  lang = next;
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  document.title = t('title');
  $('lang').value = lang;
}

// Each section's outcome area: the busy mark and its Cancel, what to do, the technical text.
for (const box of document.querySelectorAll('.outcome')) {
  box.dataset.busy = 'false';
  box.innerHTML = '<span class="busy" data-i18n="working"></span> ' +
    '<button type="button" class="cancel" data-i18n="cancel" disabled></button>' +
    '<p class="advice" role="alert"></p><p class="status" role="status"></p>';
}

function show(where, text, { error = false, code } = {}) {
  const adviceEl = where.querySelector('.advice');
  const statusEl = where.querySelector('.status');
  adviceEl.textContent = error ? advice(code) : '';
  adviceEl.className = error ? 'advice error' : 'advice';
  statusEl.textContent = text;
  statusEl.className = error ? 'status error' : 'status';
  if (code) statusEl.dataset.code = code;
  else delete statusEl.dataset.code;
}

// Runs one user action with the page marked busy and the controls held; what
// it says, its progress and its Cancel are beside the control that started it.
async function run(control, labelKey, action) {
  if (document.body.dataset.busy === 'true') return;
  const where = control.closest('fieldset').querySelector('.outcome');
  const cancel = where.querySelector('.cancel');
  const controls = [...document.querySelectorAll('button, select, input')]
    .filter((b) => !b.classList.contains('cancel') && b.id !== 'lang');
  const was = controls.map((b) => b.disabled);
  controls.forEach((b) => { b.disabled = true; });
  controller = new AbortController();
  cancel.disabled = false;
  where.dataset.busy = 'true';
  document.body.dataset.busy = 'true';
  document.body.setAttribute('aria-busy', 'true');
  // The previous outcome of every section goes: only this action's stands.
  for (const other of document.querySelectorAll('.outcome')) show(other, '');
  show(where, t(labelKey) + '…');
  try {
    show(where, await action(controller.signal, where));
  } catch (e) {
    show(where, e.message, { error: true, code: e.code });
    if (['CANCELLED', 'HOST_EXITED', 'HANDLE_GONE'].includes(e.code)) forgetHandle();
  } finally {
    controls.forEach((b, i) => { b.disabled = was[i]; });
    controller = null;
    cancel.disabled = true;
    where.dataset.busy = 'false';
    refresh();
    document.body.dataset.busy = 'false';
    document.body.removeAttribute('aria-busy');
  }
}

document.addEventListener('click', (event) => {
  if (event.target instanceof Element && event.target.classList.contains('cancel')) controller?.abort();
});

function refresh() {
  const open = handle !== null;
  const chosen = $('container').value !== '';
  $('open').disabled = !chosen;
  $('cert').disabled = !chosen;
  $('close').disabled = !open;
  $('sign').disabled = !open;
  $('signAll').disabled = !open;
  $('handle').textContent = open ? t('handle', { handle }) : '';
  $('pin').disabled = $('askPin').checked;
}

function forgetHandle() {
  handle = null;
}

function clearCertificate() {
  for (const id of ['subject', 'issuer', 'notBefore', 'notAfter']) $(id).textContent = '—';
}

function clearSignature() {
  $('signature').value = '';
  $('signature').dataset.type = '';
  $('stampTime').textContent = t('stampNone');
  $('stampTime').removeAttribute('datetime');
  $('progress').value = 0;
  if (saveUrl) URL.revokeObjectURL(saveUrl);
  saveUrl = null;
  $('save').href = '#';
  $('save').removeAttribute('download');
  $('save').setAttribute('aria-disabled', 'true');
  $('saveHint').textContent = '';
}

// A new provider or container: what belonged to the old one goes.
async function resetKey() {
  clearCertificate();
  clearSignature();
  clearBatch();
  if (handle !== null) {
    const h = handle;
    handle = null;
    await signer.closeProvider(h).catch(() => {});
  }
  refresh();
}

function fillContainers() {
  const names = containersByProvider?.get($('provider').value) ?? [];
  $('container').replaceChildren(...names.map((n) => new Option(n, n)));
}

// Looks every known provider up once: which are installed and how many containers each has.
async function findProviders(signal) {
  const found = new Map();
  const missing = [];
  const empty = [];
  for (const name of PROVIDERS) {
    try {
      const names = await signer.listContainers(name, { signal });
      found.set(name, names);
      if (names.length === 0) empty.push(name);
    } catch (e) {
      if (e.code === 'PROVIDER_MISSING' || e.code === 'BAD_PARAMETER') missing.push(name);
      else throw e;
    }
  }
  containersByProvider = found;
  const current = $('provider').value;
  $('provider').replaceChildren(...[...found].map(([name, names]) => new Option(
    `${name} — ${names.length ? t('nContainers', { count: names.length }) : t('noContainersShort')}`, name)));
  if (found.has(current)) $('provider').value = current;
  else {
    const withContainers = [...found].find(([, names]) => names.length);
    if (withContainers) $('provider').value = withContainers[0];
  }
  const notes = [];
  if (empty.length) notes.push(t('notesEmpty', { names: empty.join(', ') }));
  if (missing.length) notes.push(t('notesMissing', { names: missing.join(', ') }));
  $('providerNote').textContent = notes.join(' ');
}

async function readCertificate(signal) {
  clearCertificate();
  const b64 = await signer.getCertificate({
    providerName: $('provider').value, storageType: $('storage').value, signal,
    ...(handle !== null ? { handle } : { containerName: $('container').value }),
  });
  const cert = parseCertificate(base64ToBytes(b64));
  $('subject').textContent = nameToString(cert.subject);
  $('issuer').textContent = nameToString(cert.issuer);
  $('notBefore').textContent = cert.notBefore.toISOString();
  $('notAfter').textContent = cert.notAfter.toISOString();
}

// Shows the certificate; a key without one is said so, without failing the action.
async function tryCertificate(signal) {
  try {
    await readCertificate(signal);
    return '';
  } catch (e) {
    if (e.code !== 'NO_CERTIFICATE') throw e;
    return t('noCertificateThere');
  }
}

for (const name of PROVIDERS) $('provider').add(new Option(name, name));
for (const [code, name] of Object.entries(LANGUAGES)) $('lang').add(new Option(name, code));

$('list').addEventListener('click', () => run($('list'), 'lookingUp', async (signal) => {
  await resetKey();
  await findProviders(signal);
  fillContainers();
  refresh();
  const count = $('container').options.length;
  if (!count) return t('noContainers');
  const note = await tryCertificate(signal);
  return t('containersFound', { count }) + note;
}));

$('provider').addEventListener('change', () => run($('provider'), 'readingContainers', async (signal) => {
  await resetKey();
  if (containersByProvider) fillContainers();
  else $('container').replaceChildren();
  refresh();
  if (!$('container').value) return containersByProvider ? t('noContainers') : t('listFirst');
  return t('containerChosen') + await tryCertificate(signal);
}));

$('container').addEventListener('change', () => run($('container'), 'readingCertificate', async (signal) => {
  await resetKey();
  return t('containerChosen') + await tryCertificate(signal);
}));

$('storage').addEventListener('change', () => clearCertificate());
$('askPin').addEventListener('change', refresh);

$('cert').addEventListener('click', () => run($('cert'), 'readingCertificate', async (signal) => {
  const note = await tryCertificate(signal);
  return note ? note.trim() : t('certificateRead');
}));

// Enter in the PIN field opens the container, like the Open button.
$('keyForm').addEventListener('submit', (event) => {
  event.preventDefault();
  if (!$('open').disabled) openContainer();
});

const openContainer = () => run($('open'), 'opening', async (signal) => {
  if (handle !== null) {
    await signer.closeProvider(handle).catch(() => {});
    handle = null;
  }
  const askPin = $('askPin').checked;
  handle = await signer.openProvider({
    providerName: $('provider').value, containerName: $('container').value, signal,
    ...(askPin ? { askPin } : { password: $('pin').value }),
  });
  $('pin').value = '';
  return t('opened', { name: $('container').value });
});

$('close').addEventListener('click', () => run($('close'), 'closing', async (signal) => {
  const h = handle;
  handle = null;
  await signer.closeProvider(h, { signal });
  return t('closed');
}));

const PHASES = {
  reading: 'phaseReading', sending: 'phaseSending', consent: 'phaseConsent', confirm: 'phaseConfirm',
  pin: 'phasePin', downloading: 'phaseDownloading', signing: 'phaseSigning',
};
const phaseText = (phase) => (PHASES[phase] ? t(PHASES[phase]) : phase);

// The time the authority gave, in the page's language and in UTC, as the host read it.
function showStampTime(iso) {
  const el = $('stampTime');
  const date = new Date(iso);
  el.dateTime = iso;
  el.textContent = Number.isNaN(date.getTime()) ? iso
    : `${date.toLocaleString(lang, { timeZone: 'UTC', dateStyle: 'long', timeStyle: 'long' })} (${iso})`;
  return el.textContent;
}

function offerSave(b64, name, signatureType) {
  const raw = signatureType === SIGNATURE_RAW;
  saveUrl = URL.createObjectURL(new Blob([base64ToBytes(b64)],
                                         { type: raw ? 'application/octet-stream' : 'application/pkcs7-signature' }));
  $('save').href = saveUrl;
  $('save').download = `${name}.${raw ? 'sig' : 'p7s'}`;
  $('save').setAttribute('aria-disabled', 'false');
  $('saveHint').textContent = t('saveAs', { name: $('save').download });
}

async function sign(signal, where) {
  const file = $('file').files[0];
  if (!file) throw Object.assign(new Error(t('chooseFile')), { code: 'FILE_ERROR' });
  clearSignature();
  const signatureType = $('form').value;
  const bar = $('progress');
  const status = where.querySelector('.status');
  const signed = await signer.signDetailed({
    providerName: $('provider').value, handle, signatureType, storageType: $('storage').value, file,
    signal,
    onProgress: (e) => {
      // Reading and encoding, or the pieces the host took, is most of the page's share; the rest is the host's.
      const counted = (e.phase === 'reading' || e.phase === 'sending') && e.total > 0 && e.loaded !== undefined;
      if (counted) bar.value = 0.8 * (e.loaded / e.total);
      else if (e.phase === 'signing') bar.removeAttribute('value');
      else if (e.phase === 'sending') bar.value = 0.8;
      status.textContent = `${phaseText(e.phase)}…` + (counted ? ` ${Math.floor((100 * e.loaded) / e.total)}%` : '');
    },
  });
  bar.value = 1;
  $('signature').value = signed.signature;
  $('signature').dataset.type = signatureType;
  offerSave(signed.signature, file.name, signatureType);
  if (signatureType === SIGNATURE_CADES_T && signed.timeStampTime) {
    return t('stampedAt', { name: file.name, form: formName(signatureType),
                            time: showStampTime(signed.timeStampTime) });
  }
  return t('signed', { name: file.name, form: formName(signatureType) });
}

$('sign').addEventListener('click', () => run($('sign'), 'signing', sign));
$('file').addEventListener('change', clearSignature);

function clearBatch() {
  for (const a of $('batchResults').querySelectorAll('a')) URL.revokeObjectURL(a.href);
  $('batchResults').replaceChildren();
  $('batchProgress').value = 0;
}

// The chosen files under one confirmation and one PIN, in the form chosen above;
// a line per file with its outcome, and its signature to save.
async function signAll(signal, where) {
  const files = [...$('files').files];
  if (!files.length) throw Object.assign(new Error(t('chooseFiles')), { code: 'FILE_ERROR' });
  clearBatch();
  const signatureType = $('form').value;
  const status = where.querySelector('.status');
  const results = await signer.signBatch(files.map((file) => ({ file })), {
    providerName: $('provider').value, handle, signatureType, storageType: $('storage').value, signal,
    onError: $('stopOnError').checked ? 'stop' : 'continue',
    onProgress: (e) => {
      if (e.phase === 'signing') status.textContent = t('batchSigning', { index: e.index + 1, count: e.count });
      else if (e.phase === 'signed') $('batchProgress').value = (e.index + 1) / e.count;
      else status.textContent = `${phaseText(e.phase)}…`;
    },
  });
  $('batchResults').replaceChildren(...results.map((r, i) => {
    const li = document.createElement('li');
    if (r.ok) {
      const raw = r.signatureType === SIGNATURE_RAW;
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([base64ToBytes(r.signature)]));
      link.download = `${files[i].name}.${raw ? 'sig' : 'p7s'}`;
      link.textContent = link.download;
      link.dataset.signature = r.signature;
      li.append(`${files[i].name}: ${t('batchSigned')} — `, link);
      if (r.timeStampTime) li.append(` (${t('stampTime')}: ${r.timeStampTime})`);
    } else {
      li.dataset.code = r.error.code;
      li.textContent = `${files[i].name}: ${advice(r.error.code)} ${r.error.message}`;
    }
    return li;
  }));
  return t('batchDone', { signed: results.filter((r) => r.ok).length, count: results.length });
}

$('signAll').addEventListener('click', () => run($('signAll'), 'signing', signAll));
$('files').addEventListener('change', clearBatch);

$('lang').addEventListener('change', () => {
  try {
    localStorage.setItem(LANGUAGE_KEY, $('lang').value);
  } catch {
    // Kept for this page only.
  }
  applyLanguage($('lang').value);
  showLoadState();
  refresh();
});

// On load: what is installed, in words, before anything is asked of the user.
let loadState = null;
function showLoadState() {
  const st = loadState;
  if (!st) return;
  $('extensionState').textContent = st.extension ? `${st.extensionVersion ?? t('found')}` : t('notFound');
  $('hostState').textContent = {
    ok: t('hostOk'), missing: t('hostMissing'), forbidden: t('hostForbidden'), exited: t('hostExited'),
    unknown: '—',
  }[st.host] + (st.hostMessage ? ` (${st.hostMessage})` : '');
  const where = $('pageOutcome');
  if (st.code === 'EXTENSION_MISSING') {
    show(where, t('extensionMissingText'), { error: true, code: st.code });
  } else if (st.code) {
    show(where, st.hostMessage ?? st.code, { error: true, code: st.code });
  } else {
    show(where, t('extensionFound', { version: st.extensionVersion }) + (st.site === 'prompt' ? t('willAsk') : ''));
  }
}

applyLanguage(pickLanguage(navigator.languages, storedLanguage()));
$('clientVersion').textContent = VERSION;
// A browser that just started wakes the extension's background first, which can take more than
// the usual second; the page can wait a little longer than a script that polls.
signer.status({ timeoutMs: 5000 }).then((st) => {
  loadState = st;
  document.body.dataset.code = st.code ?? '';
  showLoadState();
}).finally(() => { document.body.dataset.ready = 'true'; });
refresh();
