// Calls the types refuse: each line under `@ts-expect-error` must not compile,
// so `tsc --noEmit -p example` fails as soon as one of them does. The client
// refuses the same calls at run time, before anything is sent.
import { OrvexSigner, type SignOptions, type SignProgress } from 'orvex-signer';

const P = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';

export async function misuses(signer: OrvexSigner, file: File, pin: string): Promise<void> {
  // A signature type the host does not know would be signed as a bare signature.
  // @ts-expect-error: 'PKCS7' is not 'PKCS#7'
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'PKCS7' });
  // @ts-expect-error: the types are written as the host spells them
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'pkcs#7' });
  // @ts-expect-error: no such signature type
  await signer.sign({ providerName: P, handle: 1, file, signatureType: 'CMS' });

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
  console.log(n, names, dom, phase);
}
