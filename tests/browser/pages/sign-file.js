// Signs the chosen file with the container the query names
// (?provider=&container=&pin=), as a site's page does on the user's click, and
// leaves what came of it in the body's data-result: { signature, phases } or
// { code, message, phases }.
import { OrvexSigner } from '/client/orvex-signer.js';

const q = new URLSearchParams(location.search);
const signer = new OrvexSigner({ extensionTimeoutMs: 10000 });

document.getElementById('sign').addEventListener('click', async () => {
  const phases = [];
  let result;
  try {
    const signature = await signer.sign({
      providerName: q.get('provider'), containerName: q.get('container'), password: q.get('pin'),
      file: document.getElementById('file').files[0],
      onProgress: (e) => { if (phases.at(-1) !== e.phase) phases.push(e.phase); },
    });
    result = { signature, phases };
  } catch (e) {
    result = { code: e.code, message: e.message, phases };
  }
  document.body.dataset.result = JSON.stringify(result);
});
document.body.dataset.ready = 'true';
