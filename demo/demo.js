import { OrvexSigner, SIGNATURE_PKCS7, SIGNATURE_RAW, VERSION } from '/client/orvex-signer.js';
import { parseCertificate, nameToString, base64ToBytes } from './asn1.js';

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

// What a person can do about the common failures; the technical text stays below.
const ADVICE = {
  EXTENSION_MISSING: 'The Orvex Data Signed extension is not installed, or not enabled for this site. ' +
    'Load it (README, "Load the extension") and reload this page.',
  EXTENSION_ERROR: 'The signing extension failed. Reload this page and try again.',
  HOST_MISSING: 'The signing program is not installed for this browser. Install the package, or run ' +
    '"orvex-register install", then reload this page.',
  HOST_FORBIDDEN: 'The signing program is installed but does not accept this extension. Register it ' +
    'again with the id the browser shows for the extension: orvex-register install --extension-id ID.',
  HOST_EXITED: 'The signing program stopped. Try again; a container opened before must be opened again.',
  TIMEOUT: 'The signing program did not answer in time. Try again.',
  CANCELLED: 'Cancelled. A container opened before must be opened again if the signing had started.',
  TOO_LARGE: 'The file is too large to send from a page (about 48 MiB at most).',
  CONSENT_DENIED: 'This site is not allowed to use your keys. The browser asks when you press a button ' +
    'here; after "Deny" it asks again in 10 minutes. Choose "Allow" (with "Remember for this site" to keep it).',
  CONSENT_REVOKED: 'This site\'s permission was withdrawn in the extension\'s options.',
  SITE_REFUSED: 'This site cannot use the signing extension: only https sites, and this computer\'s ' +
    'own (localhost), can.',
  PIN_CANCELLED: 'No PIN was typed: the PIN window was closed.',
  TOO_MANY_HOSTS: 'Too many pages of this site use the signing program at once. Close some of them.',
  WRONG_PIN: 'The PIN is wrong. Type it again; after too many wrong PINs the container is blocked.',
  PIN_REQUIRED: 'This needs the container\'s PIN: open the container with it first.',
  PIN_BLOCKED: 'The container\'s PIN is blocked after too many wrong tries. Unblock it with your ' +
    'provider\'s tools (the software provider: orvex-csp unblock --container NAME).',
  NO_CONTAINER: 'There is no such key container. List the containers again and choose one.',
  NO_CERTIFICATE: 'This key has no certificate there. Take it from the other place, or install it.',
  PROVIDER_MISSING: 'This provider is not installed on this computer.',
  FILE_ERROR: 'The file cannot be read. Choose it again.',
};

const $ = (id) => document.getElementById(id);
const signer = new OrvexSigner();
let handle = null;
let containersByProvider = null; // provider -> names, once looked up
let controller = null;
let saveUrl = null;

function show(text, { error = false, code } = {}) {
  $('advice').textContent = error ? (ADVICE[code] ?? 'Something went wrong.') : '';
  $('advice').className = error ? 'error' : '';
  $('status').textContent = text;
  $('status').className = error ? 'error' : '';
  if (code) $('status').dataset.code = code;
  else delete $('status').dataset.code;
}

// Runs one user action with the page marked busy and the buttons held; its
// signal is what the Cancel button aborts.
async function run(label, action) {
  if (document.body.dataset.busy === 'true') return;
  const buttons = [...document.querySelectorAll('button, select, input')].filter((b) => b.id !== 'cancel');
  const was = buttons.map((b) => b.disabled);
  buttons.forEach((b) => { b.disabled = true; });
  controller = new AbortController();
  $('cancel').disabled = false;
  document.body.dataset.busy = 'true';
  document.body.setAttribute('aria-busy', 'true');
  show(label + '…');
  try {
    show(await action(controller.signal));
  } catch (e) {
    show(e.message, { error: true, code: e.code });
    if (e.code === 'CANCELLED' || e.code === 'HOST_EXITED') forgetHandle();
  } finally {
    buttons.forEach((b, i) => { b.disabled = was[i]; });
    controller = null;
    $('cancel').disabled = true;
    refresh();
    document.body.dataset.busy = 'false';
    document.body.removeAttribute('aria-busy');
  }
}

$('cancel').addEventListener('click', () => controller?.abort());

function refresh() {
  const open = handle !== null;
  const chosen = $('container').value !== '';
  $('open').disabled = !chosen;
  $('cert').disabled = !chosen;
  $('close').disabled = !open;
  $('signRaw').disabled = !open;
  $('signPkcs7').disabled = !open;
  $('handle').textContent = open ? `handle ${handle}` : '';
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
    `${name} — ${names.length ? `${names.length} container(s)` : 'no containers'}`, name)));
  if (found.has(current)) $('provider').value = current;
  else {
    const withContainers = [...found].find(([, names]) => names.length);
    if (withContainers) $('provider').value = withContainers[0];
  }
  const notes = [];
  if (empty.length) notes.push(`Installed but without containers: ${empty.join(', ')}.`);
  if (missing.length) notes.push(`Not installed here: ${missing.join(', ')}.`);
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
    return ' It has no certificate there.';
  }
}

for (const name of PROVIDERS) $('provider').add(new Option(name, name));

$('list').addEventListener('click', () => run('Looking for key containers', async (signal) => {
  await resetKey();
  await findProviders(signal);
  fillContainers();
  refresh();
  const count = $('container').options.length;
  if (!count) return 'The provider has no containers.';
  const note = await tryCertificate(signal);
  return `${count} container(s) found. Its certificate is shown below; open it with its PIN to sign.${note}`;
}));

$('provider').addEventListener('change', () => run('Reading the containers', async (signal) => {
  await resetKey();
  if (containersByProvider) fillContainers();
  else $('container').replaceChildren();
  refresh();
  if (!$('container').value) return containersByProvider ? 'The provider has no containers.'
    : 'List the provider\'s containers.';
  return 'Container chosen.' + await tryCertificate(signal);
}));

$('container').addEventListener('change', () => run('Reading the certificate', async (signal) => {
  await resetKey();
  return 'Container chosen.' + await tryCertificate(signal);
}));

$('storage').addEventListener('change', () => clearCertificate());
$('askPin').addEventListener('change', refresh);

$('cert').addEventListener('click', () => run('Reading the certificate', async (signal) => {
  const note = await tryCertificate(signal);
  return note ? note.trim() : 'Certificate read.';
}));

// Enter in the PIN field opens the container, like the Open button.
$('keyForm').addEventListener('submit', (event) => {
  event.preventDefault();
  if (!$('open').disabled) openContainer();
});

const openContainer = () => run('Opening the container', async (signal) => {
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
  return `Container "${$('container').value}" is open. Choose a file and sign it.`;
});

$('close').addEventListener('click', () => run('Closing', async (signal) => {
  const h = handle;
  handle = null;
  await signer.closeProvider(h, { signal });
  return 'Closed.';
}));

const PHASES = {
  reading: 'Reading the file', sending: 'Sending it to the signing program',
  consent: 'Waiting for you to allow this site', pin: 'Waiting for the PIN',
  downloading: 'Downloading', signing: 'Signing',
};

async function sign(signatureType, signal) {
  const file = $('file').files[0];
  if (!file) throw Object.assign(new Error('Choose a file first.'), { code: 'FILE_ERROR' });
  clearSignature();
  const bar = $('progress');
  const b64 = await signer.sign({
    providerName: $('provider').value, handle, signatureType, storageType: $('storage').value, file,
    signal,
    onProgress: (e) => {
      // Reading and encoding is most of the page's share; the rest is the host's.
      if (e.phase === 'reading' && e.total) bar.value = 0.8 * (e.loaded / e.total);
      else if (e.phase === 'signing') bar.removeAttribute('value');
      else if (e.phase === 'sending') bar.value = 0.8;
      $('status').textContent = `${PHASES[e.phase] ?? e.phase}…` +
        (e.phase === 'reading' && e.total ? ` ${Math.floor((100 * e.loaded) / e.total)}%` : '');
    },
  });
  bar.value = 1;
  $('signature').value = b64;
  $('signature').dataset.type = signatureType;
  const pkcs7 = signatureType === SIGNATURE_PKCS7;
  saveUrl = URL.createObjectURL(new Blob([base64ToBytes(b64)],
                                         { type: pkcs7 ? 'application/pkcs7-signature' : 'application/octet-stream' }));
  $('save').href = saveUrl;
  $('save').download = `${file.name}.${pkcs7 ? 'p7s' : 'sig'}`;
  $('save').setAttribute('aria-disabled', 'false');
  $('saveHint').textContent = `as ${$('save').download}`;
  return `Signed "${file.name}" (${pkcs7 ? 'detached PKCS#7' : 'bare signature'}).`;
}

$('signRaw').addEventListener('click', () => run('Signing', (signal) => sign(SIGNATURE_RAW, signal)));
$('signPkcs7').addEventListener('click', () => run('Signing', (signal) => sign(SIGNATURE_PKCS7, signal)));
$('file').addEventListener('change', clearSignature);

// On load: what is installed, in words, before anything is asked of the user.
$('clientVersion').textContent = VERSION;
// A browser that just started wakes the extension's background first, which can take more than
// the usual second; the page can wait a little longer than a script that polls.
signer.status({ timeoutMs: 5000 }).then((st) => {
  $('extensionState').textContent = st.extension ? `${st.extensionVersion ?? 'found'}` : 'not found';
  $('hostState').textContent = {
    ok: 'answers', missing: 'not installed', forbidden: 'does not accept the extension',
    exited: 'does not start', unknown: '—',
  }[st.host] + (st.hostMessage ? ` (${st.hostMessage})` : '');
  document.body.dataset.code = st.code ?? '';
  if (st.code === 'EXTENSION_MISSING') {
    show('The Orvex Data Signed extension is not installed or is not enabled for this page.',
         { error: true, code: st.code });
  } else if (st.code) {
    show(st.hostMessage ?? st.code, { error: true, code: st.code });
  } else {
    show(`Extension ${st.extensionVersion} found. Pick a provider and list its containers.` +
         (st.site === 'prompt' ? ' The extension will ask you once whether this site may use your keys.' : ''));
  }
}).finally(() => { document.body.dataset.ready = 'true'; });
refresh();
