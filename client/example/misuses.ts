// Calls the types refuse: each line under `@ts-expect-error` must not compile,
// so `tsc --noEmit -p example` fails as soon as one of them does. The client
// refuses the same calls at run time, before anything is sent.
import { OrvexSigner, type BatchProgress, type SignOptions, type SignProgress } from 'orvex-signer';

const P = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';

export async function misuses(signer: OrvexSigner, file: File, pin: string): Promise<void> {
  // A signature type the host does not know would be signed as a bare signature.
  // @ts-expect-error: 'PKCS7' is not 'PKCS#7'
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'PKCS7' });
  // @ts-expect-error: the types are written as the host spells them
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'pkcs#7' });
  // @ts-expect-error: no such signature type
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'CMS' });
  // @ts-expect-error: CAdES comes as 'CAdES-BES' or 'CAdES-T'
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'CAdES' });
  // @ts-expect-error: the types are written as the host spells them
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'CADES-T' });

  // A digest is the hash of a document: signed bare, with no file and no name beside it.
  // @ts-expect-error: the CMS forms hash the document themselves
  await signer.sign({ providerName: P, handle: 1, digest: 'AAAA', signatureType: 'PKCS#7' });
  // @ts-expect-error: the CMS forms hash the document themselves
  await signer.sign({ providerName: P, handle: 1, digest: 'AAAA', signatureType: 'CAdES-T' });
  // @ts-expect-error: a digest and a file
  await signer.sign({ providerName: P, handle: 1, digest: 'AAAA', file });
  // @ts-expect-error: a digest and a URL
  await signer.sign({ providerName: P, handle: 1, digest: 'AAAA', fileUrl: '/a.pdf' });
  // @ts-expect-error: a digest has no file name
  await signer.sign({ providerName: P, handle: 1, digest: 'AAAA', fileName: 'a.pdf' });
  // @ts-expect-error: a file name is text
  await signer.sign({ providerName: P, handle: 1, file, fileName: 7 });

  // The key by its handle or by its container, not both, not neither.
  // @ts-expect-error: a handle and a container
  await signer.sign({ providerName: P, handle: 1, containerName: 'a', file });
  // @ts-expect-error: no key named: the provider would pick its default container
  await signer.sign({ providerName: P, file });

  // Exactly one thing to sign.
  // @ts-expect-error: nothing to sign
  await signer.sign({ providerName: P, handle: 1 });
  // @ts-expect-error: a file and a URL
  await signer.sign({ providerName: P, handle: 1, file, fileUrl: '/files/a.pdf' });
  // @ts-expect-error: a path on the user's machine is not the page's to name
  await signer.sign({ providerName: P, handle: 1, fileDataPath: '/etc/passwd' });
  // @ts-expect-error: a path beside a file
  await signer.sign({ providerName: P, handle: 1, file, fileDataPath: '/etc/passwd' });
  // @ts-expect-error: text is not a file's bytes
  await signer.sign({ providerName: P, handle: 1, file: 'the text' });

  // The PIN from the page or from the extension's window, not both.
  // @ts-expect-error: askPin with a password
  await signer.sign({ providerName: P, containerName: 'a', file, askPin: true, password: pin });
  // @ts-expect-error: askPin with a password
  await signer.openProvider({ providerName: P, containerName: 'a', askPin: true, password: pin });
  // @ts-expect-error: askPin with a password
  await signer.getCertificate({ providerName: P, containerName: 'a', askPin: true, password: pin });

  // Names and values the host does not take.
  // @ts-expect-error: no such storage type
  await signer.getCertificate({ providerName: P, containerName: 'a', storageType: 'MY' });
  // @ts-expect-error: openProvider needs the container
  await signer.openProvider({ providerName: P, askPin: true });
  // @ts-expect-error: a handle is a number
  await signer.closeProvider('1');
  // @ts-expect-error: a provider is needed
  await signer.getCertificate({ containerName: 'a' });

  // Batches: each item is one document, the key and the PIN are the batch's.
  // @ts-expect-error: an item with a file and a URL
  await signer.signBatch([{ file }, { file, fileUrl: '/b.pdf' }], { providerName: P, handle: 1 });
  // @ts-expect-error: an item with nothing to sign
  await signer.signBatch([{ fileName: 'a.pdf' }], { providerName: P, handle: 1 });
  // @ts-expect-error: askPin with a password
  await signer.signBatch([{ file }], { providerName: P, containerName: 'a', askPin: true, password: pin });
  // @ts-expect-error: an item's own form must be one the host makes
  await signer.signBatch([{ file, signatureType: 'CAdES' }], { providerName: P, handle: 1 });
  // @ts-expect-error: a digest item in a CMS form
  await signer.signBatch([{ digest: 'AAAA', signatureType: 'CAdES-BES' }], { providerName: P, handle: 1 });
  // @ts-expect-error: 'stop' or 'continue'
  await signer.signBatch([{ file }], { providerName: P, handle: 1, onError: 'skip' });
  // @ts-expect-error: the key is named once, for the batch
  await signer.signBatch([{ file, handle: 2 }], { providerName: P, handle: 1 });
  // @ts-expect-error: the batch needs its key
  await signer.signBatch([{ file }], { providerName: P });
  // @ts-expect-error: the batch's PIN opens its container; a handle is open already
  await signer.signBatch([{ file }], { providerName: P, handle: 1, askPin: true });
  const [first] = await signer.signBatch([{ file }], { providerName: P, handle: 1 });
  // @ts-expect-error: a result is a signature only once `ok` says so
  const unchecked: string = first.signature;
  // @ts-expect-error: no such phase
  const batchPhase = (e: BatchProgress) => e.phase === 'done';

  // What comes back.
  // @ts-expect-error: a signature is Base64 text
  const n: number = await signer.sign({ providerName: P, handle: 1, file });
  // @ts-expect-error: container names are text
  const names: number[] = await signer.listContainers(P);

  // Progress: the client's own events, not the DOM's ProgressEvent.
  // @ts-expect-error: the DOM's ProgressEvent is not what onProgress receives
  const dom: SignOptions = { providerName: P, handle: 1, file, onProgress: (e: ProgressEvent) => e.lengthComputable };
  // @ts-expect-error: no such phase
  const phase = (e: SignProgress) => e.phase === 'uploading';
  console.log(n, names, dom, phase, unchecked, batchPhase);
}
