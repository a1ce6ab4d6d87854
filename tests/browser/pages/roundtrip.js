// Drives one signing session through the extension by itself and posts what
// it got to the test's server, for browsers that no test library can drive.
import { OrvexSigner, SIGNATURE_PKCS7, SIGNATURE_RAW } from '/client/orvex-signer.js';

const report = { steps: [] };
const step = async (name, action) => {
  report.steps.push(name);
  return action();
};

// One request straight to the extension, as the page contract has it; resolves with the response.
function post(request, options) {
  return new Promise((resolve) => {
    const id = `rt-${Math.random()}`;
    const progress = [];
    window.addEventListener('message', function listener(event) {
      const d = event.data;
      if (event.source !== window || d?.id !== id) return;
      if (d.type === 'orvex-data-signed-progress') progress.push(d.phase);
      if (d.type !== 'orvex-data-signed-response') return;
      window.removeEventListener('message', listener);
      resolve({ ...d, progress });
    });
    window.postMessage({ type: 'orvex-data-signed-request', id, request, options }, location.origin);
  });
}

await new Promise((resolve) => document.getElementById('start').addEventListener('click', resolve, { once: true }));
document.getElementById('state').textContent = 'running';
try {
  const config = await (await fetch('/fixture/config.json')).json();
  const content = await (await fetch('/fixture/content.bin')).blob();
  const signer = new OrvexSigner({ extensionTimeoutMs: 10000 });
  const { providerName, containerName, password } = config;

  report.extension = await step('ping', () => signer.extensionVersion());
  report.containers = await step('list', () => signer.listContainers(providerName));
  const handle = await step('open', () => signer.openProvider({ providerName, containerName, password }));
  report.certificate = await step('certificate', () => signer.getCertificate({ providerName, handle }));
  report.raw = await step('sign raw', () => signer.sign({
    providerName, handle, signatureType: SIGNATURE_RAW, file: content }));
  report.pkcs7 = await step('sign PKCS#7', () => signer.sign({
    providerName, handle, signatureType: SIGNATURE_PKCS7, file: content }));
  report.byUrl = await step('sign by URL', () => post(
    { contentId: 'by-url', data: { requestAction: 'getSignature', providerName, handleProvider: handle,
                                   signatureType: SIGNATURE_RAW } },
    { fileUrl: '/fixture/content.bin' }));
  await step('close', () => signer.closeProvider(handle));
  report.done = true;
} catch (e) {
  report.error = e.message;
}
document.getElementById('state').textContent = 'reporting';
await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
document.getElementById('state').textContent = 'done';
