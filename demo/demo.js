import { OrvexSigner, SIGNATURE_PKCS7, SIGNATURE_RAW } from '/client/orvex-signer.js';
import { parseCertificate, nameToString, base64ToBytes } from './asn1.js';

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
];

const $ = (id) => document.getElementById(id);
const signer = new OrvexSigner();
let handle = null;

function status(text, isError = false) {
  $('status').textContent = text;
  $('status').className = isError ? 'error' : '';
}

// Runs one user action with the buttons held, and shows its error text.
async function run(label, action) {
  const buttons = document.querySelectorAll('button');
  const was = [...buttons].map((b) => b.disabled);
  buttons.forEach((b) => { b.disabled = true; });
  document.body.dataset.busy = 'true';
  status(label + '…');
  try {
    const text = await action();
    status(text);
  } catch (e) {
    status(e.message, true);
  } finally {
    buttons.forEach((b, i) => { b.disabled = was[i]; });
    refresh();
    document.body.dataset.busy = 'false';
  }
}

function refresh() {
  const open = handle !== null;
  $('close').disabled = !open;
  $('cert').disabled = !open;
  $('signRaw').disabled = !open;
  $('signPkcs7').disabled = !open;
  $('handle').textContent = open ? `handle ${handle}` : '';
}

for (const name of PROVIDERS) $('provider').add(new Option(name, name));

$('list').addEventListener('click', () => run('Listing containers', async () => {
  const names = await signer.listContainers($('provider').value);
  $('container').replaceChildren(...names.map((n) => new Option(n, n)));
  return names.length ? `${names.length} container(s) found.` : 'The provider has no containers.';
}));

// Enter in the PIN field opens the container, like the Open button.
$('keyForm').addEventListener('submit', (event) => {
  event.preventDefault();
  openContainer();
});

const openContainer = () => run('Opening the container', async () => {
  if (handle !== null) {
    await signer.closeProvider(handle).catch(() => {});
    handle = null;
  }
  handle = await signer.openProvider({
    providerName: $('provider').value,
    containerName: $('container').value,
    password: $('pin').value,
  });
  $('pin').value = '';
  return `Container "${$('container').value}" is open.`;
});

$('close').addEventListener('click', () => run('Closing', async () => {
  const h = handle;
  handle = null;
  await signer.closeProvider(h);
  return 'Closed.';
}));

$('cert').addEventListener('click', () => run('Reading the certificate', async () => {
  const b64 = await signer.getCertificate({
    providerName: $('provider').value, handle, storageType: $('storage').value,
  });
  const cert = parseCertificate(base64ToBytes(b64));
  $('subject').textContent = nameToString(cert.subject);
  $('issuer').textContent = nameToString(cert.issuer);
  $('notBefore').textContent = cert.notBefore.toISOString();
  $('notAfter').textContent = cert.notAfter.toISOString();
  return 'Certificate read.';
}));

async function sign(signatureType) {
  const file = $('file').files[0];
  if (!file) throw new Error('Choose a file first.');
  $('signature').value = '';
  $('signature').dataset.type = '';
  const b64 = await signer.sign({
    providerName: $('provider').value, handle, signatureType, storageType: $('storage').value, file,
  });
  $('signature').value = b64;
  $('signature').dataset.type = signatureType;
  return `Signed "${file.name}" (${signatureType === SIGNATURE_PKCS7 ? 'detached PKCS#7' : 'bare signature'}).`;
}

$('signRaw').addEventListener('click', () => run('Signing', () => sign(SIGNATURE_RAW)));
$('signPkcs7').addEventListener('click', () => run('Signing', () => sign(SIGNATURE_PKCS7)));

signer.extensionVersion().then(
  (v) => status(`Extension ${v} found. Pick a provider and list its containers.`),
  (e) => status(e.message, true),
).finally(() => { document.body.dataset.ready = 'true'; });
refresh();
