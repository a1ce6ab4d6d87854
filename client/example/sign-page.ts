// A typed page: the calls an integrator makes, checked by `tsc --noEmit -p example`.
import {
  ErrorCode, OrvexSigner, OrvexSignerError, SIGNATURE_CADES_BES, SIGNATURE_CADES_T, SIGNATURE_PKCS7,
  SIGNATURE_RAW, STORAGE_STORE, type BatchProgress, type BatchResult, type SignedDocument, type SignOptions,
  type SignProgress, type SignatureType, type Status,
} from 'orvex-signer';

const PROVIDER = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';

export async function signChosenFile(input: HTMLInputElement, bar: HTMLProgressElement,
                                     cancel: HTMLButtonElement): Promise<string | null> {
  const signer = new OrvexSigner({ timeoutMs: 60_000 });
  const state: Status = await signer.status();
  if (!state.ok) {
    console.warn(`cannot sign yet: ${state.code}`, state.hostMessage);
    return null;
  }
  const [container] = await signer.listContainers(PROVIDER);
  const certificate: string = await signer.getCertificate({ providerName: PROVIDER, containerName: container });
  console.log('certificate', certificate.length);

  const controller = new AbortController();
  cancel.onclick = () => controller.abort();
  let handle: number | null = null;
  try {
    handle = await signer.openProvider({ providerName: PROVIDER, containerName: container, askPin: true,
                                         signal: controller.signal });
    const file = input.files?.[0];
    if (!file) return null;
    return await signer.sign({
      providerName: PROVIDER, handle, file, signatureType: SIGNATURE_PKCS7, signal: controller.signal,
      onProgress: (e: SignProgress) => {
        if (e.phase === 'reading' && e.total) bar.value = e.loaded! / e.total;
      },
    });
  } catch (e) {
    if (e instanceof OrvexSignerError) {
      if (e.code === ErrorCode.WRONG_PIN) console.warn('wrong PIN', e.hostCode);
      else if (e.code === 'CANCELLED') return null;
      // @ts-expect-error: not one of the documented codes
      else if (e.code === 'NO_SUCH_CODE') return null;
    }
    throw e;
  } finally {
    if (handle !== null) await signer.closeProvider(handle).catch(() => {});
  }
}

export async function signByUrl(signer: OrvexSigner): Promise<string> {
  return signer.sign({ providerName: PROVIDER, containerName: 'alpha', askPin: true,
                       fileUrl: new URL('/files/contract.pdf', location.href) });
}

// The PIN from a field of the page, or from the extension's window when the user ticks the box.
export async function signWithChoices(signer: OrvexSigner, file: Blob, pinField: HTMLInputElement,
                                      inWindow: HTMLInputElement, detached: boolean): Promise<string> {
  const signatureType: SignatureType = detached ? SIGNATURE_PKCS7 : SIGNATURE_RAW;
  const certificate = await signer.getCertificate({ providerName: PROVIDER, containerName: 'alpha',
                                                    storageType: STORAGE_STORE });
  console.log('certificate', certificate.length);
  const options: SignOptions = inWindow.checked
    ? { providerName: PROVIDER, containerName: 'alpha', askPin: true, file, signatureType }
    : { providerName: PROVIDER, containerName: 'alpha', password: pinField.value, file, signatureType };
  const handle = await signer.openProvider({ providerName: PROVIDER, containerName: 'alpha',
                                             askPin: inWindow.checked });
  await signer.closeProvider(handle);
  return signer.sign(options);
}

// The files a user chose, in one confirmation and one PIN; a failed one leaves the others signed.
export async function signChosenFiles(signer: OrvexSigner, input: HTMLInputElement,
                                      bar: HTMLProgressElement): Promise<string[]> {
  const files = Array.from(input.files ?? []);
  const results: BatchResult[] = await signer.signBatch(files.map((file) => ({ file })), {
    providerName: PROVIDER, containerName: 'alpha', askPin: true, signatureType: SIGNATURE_CADES_BES,
    onError: 'continue',
    onProgress: (e: BatchProgress) => {
      if (e.phase === 'signed' && e.index !== undefined) bar.value = (e.index + 1) / e.count;
    },
  });
  return results.map((r, i) => (r.ok ? r.signature : `${files[i].name}: ${r.error.code}`));
}

// A time-stamped signature and the time its authority gave; a digest a server computed.
export async function signStamped(signer: OrvexSigner, handle: number, file: Blob,
                                  digest: Uint8Array): Promise<[SignedDocument, string]> {
  const stamped = await signer.signDetailed({ providerName: PROVIDER, handle, file, fileName: 'contract.pdf',
                                              signatureType: SIGNATURE_CADES_T });
  if (stamped.timeStampTime !== null) console.log('stamped at', new Date(stamped.timeStampTime));
  const bare = await signer.sign({ providerName: PROVIDER, handle, digest });
  return [stamped, bare];
}
