// Types of orvex-signer.js, the page-side client of the orvex-data-signed host.

export declare const VERSION: string;

export declare const SIGNATURE_PKCS7: 'PKCS#7';
export declare const SIGNATURE_RAW: 'RAW';
export declare const SIGNATURE_CADES_BES: 'CAdES-BES';
export declare const SIGNATURE_CADES_T: 'CAdES-T';
export declare const STORAGE_STORE: 'STORAGE';
export declare const STORAGE_CONTAINER: 'CONTAINER';
/** A request's JSON text must stay under this many bytes of UTF-8 (the browser's limit). */
export declare const MAX_REQUEST_BYTES: number;
/** The most documents one signBatch() takes. */
export declare const MAX_BATCH_ITEMS: 100;

/** The stable set of `OrvexSignerError.code` values. */
export type ErrorCodeValue =
  | 'EXTENSION_MISSING'
  | 'EXTENSION_ERROR'
  | 'HOST_MISSING'
  | 'HOST_FORBIDDEN'
  | 'HOST_EXITED'
  | 'TIMEOUT'
  | 'CANCELLED'
  | 'TOO_LARGE'
  | 'CONSENT_DENIED'
  | 'CONSENT_REVOKED'
  | 'SITE_REFUSED'
  | 'PATH_REFUSED'
  | 'URL_REFUSED'
  | 'DOWNLOAD_FAILED'
  | 'PIN_CANCELLED'
  | 'SIGNING_CANCELLED'
  | 'HANDLE_GONE'
  | 'TOO_MANY_HOSTS'
  | 'BAD_REQUEST'
  | 'EXTENSION_OUTDATED'
  | 'SKIPPED'
  | 'WRONG_PIN'
  | 'PIN_REQUIRED'
  | 'PIN_BLOCKED'
  | 'NO_CONTAINER'
  | 'NO_CERTIFICATE'
  | 'PROVIDER_MISSING'
  | 'BAD_PARAMETER'
  | 'FILE_ERROR'
  | 'PROVIDER_ERROR'
  | 'TSA_NOT_CONFIGURED'
  | 'TSA_FAILED'
  | 'HOST_ERROR'
  | 'BAD_ANSWER';

export declare const ErrorCode: Readonly<{ [K in ErrorCodeValue]: K }>;

/** The answer's data members as the host sent them, without any `password`. */
export interface AnswerData {
  requestAction?: string;
  result?: string;
  description?: string;
  [member: string]: unknown;
}

export declare class OrvexSignerError extends Error {
  constructor(code: ErrorCodeValue, message: string,
              details?: { hostCode?: string | null; answer?: AnswerData; cause?: unknown });
  readonly name: 'OrvexSignerError';
  /** What went wrong, from the documented set. */
  readonly code: ErrorCodeValue;
  /** The text exactly as the host, the extension or the browser gave it (also `message`). */
  readonly description: string;
  /** "0x8010006B" when the host's description began "Error 0x8010006B - ", else null. */
  readonly hostCode: string | null;
  /** The host's answer data when there was an answer. */
  readonly answer?: AnswerData;
}

export declare function classifyHostDescription(
  description: string | undefined,
): { code: ErrorCodeValue; hostCode: string | null };

export type ProgressPhase =
  | 'reading' | 'sending' | 'consent' | 'confirm' | 'pin' | 'downloading' | 'signing';

/** What onProgress receives. (Not named ProgressEvent: that is the DOM's own type.) */
export interface SignProgress {
  phase: ProgressPhase;
  /** Bytes read ('reading'), taken by the host ('sending', a document in pieces) or downloaded ('downloading'), when known. */
  loaded?: number;
  total?: number;
}

/** What signBatch's onProgress receives: the phases of sign(), and 'signed' as each document ends. */
export interface BatchProgress {
  phase: ProgressPhase | 'signed';
  /** The document (0-based) being read ('reading'), signed ('signing') or finished ('signed'). */
  index?: number;
  /** How many documents the batch holds. */
  count: number;
  loaded?: number;
  total?: number;
}

export interface CallOptions {
  /** Aborting rejects the call with CANCELLED; see the README on what it does to the host. */
  signal?: AbortSignal;
}

export interface RequestOptions extends CallOptions {
  onProgress?: (event: SignProgress) => void;
  /** Sign this URL of the page's own origin: the extension downloads it (getSignature only). */
  fileUrl?: string;
  /** The name the extension's signing confirmation shows for the document (getSignature only). */
  fileName?: string;
  /** The extension's own window asks for the PIN; `data.password` is not sent. */
  askPin?: boolean;
  timeoutMs?: number;
}

export interface SignerOptions {
  /** How long the extension waits for each answer of the host (default 5 minutes). */
  timeoutMs?: number;
  /** How long to wait for the extension to answer a ping, asked again every 250 ms (default 2000 ms). */
  extensionTimeoutMs?: number;
  /** Encode files in a worker (default true; without one the page's thread encodes a slice at a time). */
  useWorker?: boolean;
  /** The window the extension's content script serves (default: the global window). */
  window?: Window;
}

export type HostState = 'ok' | 'missing' | 'forbidden' | 'exited' | 'unknown';
export type SiteState = 'allowed' | 'prompt' | 'denied' | 'refused' | 'unknown';

export interface Status {
  /** Nothing known to be missing: `code` is null. */
  ok: boolean;
  code: ErrorCodeValue | null;
  clientVersion: string;
  extension: boolean;
  extensionVersion: string | null;
  host: HostState;
  /** The browser's words when the host is not 'ok'. */
  hostMessage: string | null;
  /** What a request from this page meets now ('prompt': the user will be asked). */
  site: SiteState;
}

/**
 * 'RAW' (the default): the bare signature over the file's hash, big-endian. 'PKCS#7': a detached
 * CMS message with the signer's certificate and the signing time. 'CAdES-BES': that with the
 * signing-certificate-v2 attribute. 'CAdES-T': that with a time stamp of the time-stamp authority
 * the host is configured with. Any other text is refused with BAD_PARAMETER before anything is sent.
 */
export type SignatureType =
  | typeof SIGNATURE_RAW | typeof SIGNATURE_PKCS7 | typeof SIGNATURE_CADES_BES | typeof SIGNATURE_CADES_T;
/** 'CONTAINER' (the default): the container's own certificate; 'STORAGE': the one in the store "MY". */
export type StorageType = typeof STORAGE_STORE | typeof STORAGE_CONTAINER;

/** The PIN comes either from the page (`password`) or from the extension's own window (`askPin`). */
export type PinChoice =
  | {
      /** The container's PIN, typed in the page; prefer `askPin`. */
      password?: string;
      askPin?: false;
    }
  | {
      /** The extension's own window asks for the PIN; the page never sees it. */
      askPin: true;
      password?: never;
    };

/** The key: a handle from openProvider, or its container (opened for the call), never both. */
export type KeyChoice =
  | {
      /** A handle from openProvider. */
      handle: number;
      containerName?: never;
    }
  | {
      containerName: string;
      handle?: never;
    };

export type KeyOptions = CallOptions & PinChoice & KeyChoice & {
  providerName: string;
  storageType?: StorageType;
};

/**
 * What to sign: exactly one of a file's bytes, a URL of the page's own origin, or a hash value
 * the page computed (signed as a bare signature only).
 */
export type DocumentChoice =
  | {
      /** The bytes to sign: any size in pieces where the extension takes documents, else at most about 48 MiB. A File's name is shown to the user. */
      file: Blob | ArrayBuffer | ArrayBufferView;
      /** The name the confirmation shows (default: a File's own name). */
      fileName?: string;
      signatureType?: SignatureType;
      fileUrl?: never;
      digest?: never;
    }
  | {
      /** A URL of the page's own origin, downloaded and signed by the extension (any size). */
      fileUrl: string | URL;
      fileName?: string;
      signatureType?: SignatureType;
      file?: never;
      digest?: never;
    }
  | {
      /** The hash value (Base64 or bytes), exactly the size of the provider's hash. */
      digest: string | ArrayBuffer | ArrayBufferView;
      /** The other forms hash the document themselves. */
      signatureType?: typeof SIGNATURE_RAW;
      file?: never;
      fileUrl?: never;
      fileName?: never;
    };

export type SignOptions = KeyOptions & DocumentChoice & {
  onProgress?: (event: SignProgress) => void;
};

/** A signature as signDetailed() and signBatch() give it. */
export interface SignedDocument {
  /** Base64: the bare signature, or the DER of the CMS message. */
  signature: string;
  signatureType: SignatureType;
  /** CAdES-T: the time the time-stamp authority gave (ISO 8601, UTC), as the host read it; else null. */
  timeStampTime: string | null;
}

/** One document of a batch; `signatureType` defaults to the batch's. */
export type BatchItem = DocumentChoice;

export type BatchResult =
  | ({ ok: true } & SignedDocument)
  | {
      ok: false;
      /** SKIPPED after a failure with onError 'stop', CANCELLED when aborted before it was signed, ... */
      error: OrvexSignerError;
    };

/** A batch's key: an open handle, or a container opened for the batch (with askPin, its one PIN). */
export type BatchKey = CallOptions & {
  providerName: string;
  storageType?: StorageType;
} & (
  | { handle: number; containerName?: never; password?: never; askPin?: false }
  | ({ containerName: string; handle?: never } & PinChoice)
);

export type BatchOptions = BatchKey & {
  /** The form of every item that names none (default 'RAW'). */
  signatureType?: SignatureType;
  /** After a document fails: 'stop' (the default; the rest are SKIPPED) or 'continue'. */
  onError?: 'stop' | 'continue';
  /** How long the extension waits for the host's answer to each document. */
  timeoutMs?: number;
  onProgress?: (event: BatchProgress) => void;
};

export declare function blobToBase64(
  blob: Blob,
  options?: { onSlice?: (loadedBytes: number) => void; signal?: AbortSignal; useWorker?: boolean },
): Promise<string>;
/** With onPiece each slice's Base64 is handed over in order and nothing is joined. */
export declare function blobToBase64(
  blob: Blob,
  options: { onSlice?: (loadedBytes: number) => void; onPiece: (text: string) => void; signal?: AbortSignal;
             useWorker?: boolean },
): Promise<undefined>;

export declare class OrvexSigner {
  constructor(options?: SignerOptions);
  readonly timeoutMs: number;
  readonly extensionTimeoutMs: number;
  /** Stops listening; pending calls reject with CANCELLED. */
  dispose(): void;
  /** The extension's version; rejects with EXTENSION_MISSING. */
  extensionVersion(options?: CallOptions): Promise<string>;
  /**
   * What is in place; rejects only when aborted. Asks again until answered: the ping within
   * `extensionTimeoutMs` (else code EXTENSION_MISSING), everything within `timeoutMs`
   * (default 5000 ms, enough for the extension's background to wake on the first page after the
   * browser starts; else code TIMEOUT). A running extension answers in milliseconds.
   */
  status(options?: CallOptions & { timeoutMs?: number }): Promise<Status>;
  /** One request of the host's protocol; resolves with the answer's data whatever its result. */
  request(data: Record<string, unknown>, options?: RequestOptions): Promise<AnswerData>;
  listContainers(providerName: string, options?: CallOptions): Promise<string[]>;
  openProvider(options: CallOptions & PinChoice & { providerName: string; containerName: string }): Promise<number>;
  closeProvider(handle: number, options?: CallOptions): Promise<void>;
  /** Base64 DER certificate. */
  getCertificate(options: KeyOptions): Promise<string>;
  /** Base64 signature (bare, big-endian) or CMS message (PKCS#7, CAdES-BES, CAdES-T). */
  sign(options: SignOptions): Promise<string>;
  /** As sign(), with the form and, for CAdES-T, the time stamp's time. */
  signDetailed(options: SignOptions): Promise<SignedDocument>;
  /**
   * 1 to 100 documents with one key, one confirmation and one PIN; one result per item, in order.
   * Rejects when the batch as a whole does not go (EXTENSION_OUTDATED without the extension's
   * batches, SIGNING_CANCELLED, PIN_CANCELLED, consent, BAD_PARAMETER for a bad item).
   */
  signBatch(items: readonly BatchItem[], options: BatchOptions): Promise<BatchResult[]>;
}
