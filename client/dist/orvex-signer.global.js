// Generated from orvex-signer.js by build.mjs; edit that file and run `node build.mjs`.
// A classic script: defines globalThis.OrvexSignerClient = { VERSION, SIGNATURE_PKCS7, SIGNATURE_RAW, SIGNATURE_CADES_BES, SIGNATURE_CADES_T, STORAGE_STORE, STORAGE_CONTAINER, MAX_REQUEST_BYTES, MAX_BATCH_ITEMS, ErrorCode, OrvexSignerError, classifyHostDescription, blobToBase64, OrvexSigner }.
(function (globalThis) {
'use strict';
// Page-side client of the orvex-data-signed host, reached through the Orvex
// Data Signed browser extension. Plain ES module, no build step:
//
//   import { OrvexSigner } from './orvex-signer.js';
//   const signer = new OrvexSigner();
//   const state = await signer.status();            // { ok, code, extensionVersion, host, site, ... }
//   const names = await signer.listContainers(provider);
//   const handle = await signer.openProvider({ providerName: provider, containerName, askPin: true });
//   const b64 = await signer.sign({ providerName: provider, handle, file, signatureType: 'PKCS#7',
//                                   onProgress: (e) => bar.value = e.loaded / e.total, signal });
//   const results = await signer.signBatch([{ file: a }, { fileUrl: '/b.pdf' }],
//                                          { providerName: provider, handle, onError: 'continue' });
//   await signer.closeProvider(handle);
//
// Every call resolves with the action's output or rejects with an
// OrvexSignerError that carries a stable `code` (see ErrorCode), the host's
// numeric error where there is one, and the description as it came.
// The reference of every call is README.md beside this file.

const VERSION = '0.2.0';

const REQUEST = 'orvex-data-signed-request';
const RESPONSE = 'orvex-data-signed-response';
const PING = 'orvex-data-signed-ping';
const PONG = 'orvex-data-signed-pong';
const STATUS = 'orvex-data-signed-status';
const CANCEL = 'orvex-data-signed-cancel';
const PROGRESS = 'orvex-data-signed-progress';
const PIECE = 'orvex-data-signed-content';
const BATCH = 'orvex-data-signed-batch';
const BATCH_RESPONSE = 'orvex-data-signed-batch-response';
const DOCUMENT_PIECE = 'orvex-data-signed-document-piece';
const DOCUMENT_ACK = 'orvex-data-signed-document-ack';

const SIGNATURE_PKCS7 = 'PKCS#7';
const SIGNATURE_RAW = 'RAW';
const SIGNATURE_CADES_BES = 'CAdES-BES';
const SIGNATURE_CADES_T = 'CAdES-T';
// Every form the host makes. It signs any other text as a bare signature, so
// a typo would silently give the wrong kind: the client refuses it instead.
const SIGNATURE_TYPES = [SIGNATURE_RAW, SIGNATURE_PKCS7, SIGNATURE_CADES_BES, SIGNATURE_CADES_T];
const STORAGE_STORE = 'STORAGE';
const STORAGE_CONTAINER = 'CONTAINER';

// On the first page after the browser starts, the extension's background
// takes about two seconds to wake and answer the status question, and a page's
// first message may come before the content script listens: status() waits
// this long in all by default, asking again until it is answered.
const STATUS_TIMEOUT_MS = 5000;
const PING_RESEND_MS = 250;
const STATUS_RESEND_MS = 500;

/** The browser passes a host at most a message of less than 64 MiB (UTF-8 of the JSON text). */
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
/** The most documents one signBatch() takes (the extension's bound). */
const MAX_BATCH_ITEMS = 100;
// After a batch is cancelled the extension answers at once with what was
// finished; a page is not kept waiting longer than this for those results.
const BATCH_CANCEL_GRACE_MS = 3000;

/** The stable set of OrvexSignerError codes. */
const ErrorCode = Object.freeze({
  // The page, the browser and the extension.
  EXTENSION_MISSING: 'EXTENSION_MISSING',
  EXTENSION_ERROR: 'EXTENSION_ERROR',
  HOST_MISSING: 'HOST_MISSING',
  HOST_FORBIDDEN: 'HOST_FORBIDDEN',
  HOST_EXITED: 'HOST_EXITED',
  TIMEOUT: 'TIMEOUT',
  CANCELLED: 'CANCELLED',
  TOO_LARGE: 'TOO_LARGE',
  CONSENT_DENIED: 'CONSENT_DENIED',
  CONSENT_REVOKED: 'CONSENT_REVOKED',
  SITE_REFUSED: 'SITE_REFUSED',
  PATH_REFUSED: 'PATH_REFUSED',
  URL_REFUSED: 'URL_REFUSED',
  DOWNLOAD_FAILED: 'DOWNLOAD_FAILED',
  PIN_CANCELLED: 'PIN_CANCELLED',
  SIGNING_CANCELLED: 'SIGNING_CANCELLED',
  HANDLE_GONE: 'HANDLE_GONE',
  TOO_MANY_HOSTS: 'TOO_MANY_HOSTS',
  BAD_REQUEST: 'BAD_REQUEST',
  EXTENSION_OUTDATED: 'EXTENSION_OUTDATED',
  SKIPPED: 'SKIPPED',
  // The host's answers.
  WRONG_PIN: 'WRONG_PIN',
  PIN_REQUIRED: 'PIN_REQUIRED',
  PIN_BLOCKED: 'PIN_BLOCKED',
  NO_CONTAINER: 'NO_CONTAINER',
  NO_CERTIFICATE: 'NO_CERTIFICATE',
  PROVIDER_MISSING: 'PROVIDER_MISSING',
  BAD_PARAMETER: 'BAD_PARAMETER',
  FILE_ERROR: 'FILE_ERROR',
  PROVIDER_ERROR: 'PROVIDER_ERROR',
  TSA_NOT_CONFIGURED: 'TSA_NOT_CONFIGURED',
  TSA_FAILED: 'TSA_FAILED',
  HOST_ERROR: 'HOST_ERROR',
  BAD_ANSWER: 'BAD_ANSWER',
});

// Codes the extension sends that the client passes on as they are.
const EXTENSION_CODES = new Set([
  'CONSENT_DENIED', 'CONSENT_REVOKED', 'SITE_REFUSED', 'PATH_REFUSED', 'URL_REFUSED',
  'DOWNLOAD_FAILED', 'PIN_CANCELLED', 'SIGNING_CANCELLED', 'HANDLE_GONE', 'TOO_MANY_HOSTS', 'TOO_LARGE',
  'TIMEOUT', 'CANCELLED', 'HOST_MISSING', 'HOST_FORBIDDEN', 'HOST_EXITED', 'BAD_REQUEST', 'EXTENSION_ERROR',
  'SKIPPED',
]);

// The host's numeric errors that a page can act on; any other "Error 0x..." is PROVIDER_ERROR.
const HOST_ERROR_CODES = new Map([
  [0x8010006b, 'WRONG_PIN'], // SCARD_W_WRONG_CHV
  [0x8010006c, 'PIN_BLOCKED'], // SCARD_W_CHV_BLOCKED
  [0x8010006f, 'PIN_REQUIRED'], // SCARD_W_CARD_NOT_AUTHENTICATED
  [0x80090016, 'NO_CONTAINER'], // NTE_BAD_KEYSET
  [0x80092004, 'NO_CERTIFICATE'], // CRYPT_E_NOT_FOUND
  [0x8010002c, 'NO_CERTIFICATE'], // SCARD_E_NO_SUCH_CERTIFICATE
  [0x80090017, 'PROVIDER_MISSING'], // NTE_PROV_TYPE_NOT_DEF
  [0x80090019, 'PROVIDER_MISSING'], // NTE_KEYSET_NOT_DEF: no provider of that name
  [0x8009001b, 'PROVIDER_MISSING'], // NTE_PROV_TYPE_NO_MATCH
  [0x8009001e, 'PROVIDER_MISSING'], // NTE_PROV_DLL_NOT_FOUND
]);

// An extension that sends no code (an older one, or Firefox's own words) is
// recognised by the browser's texts.
const TEXT_CODES = [
  [/native messaging host not found|No such native application/i, 'HOST_MISSING'],
  [/native messaging host is forbidden/i, 'HOST_FORBIDDEN'],
  [/Native host has exited|communicating with the native messaging host|disconnected port/i,
    'HOST_EXITED'],
  [/sent no answer within/i, 'TIMEOUT'],
  [/64 MiB or larger/i, 'TOO_LARGE'],
];

class OrvexSignerError extends Error {
  /**
   * @param {string} code one of ErrorCode
   * @param {string} message the description as it came (host, extension or browser), or the client's
   * @param {object} [details] { hostCode, answer, cause }
   */
  constructor(code, message, details = {}) {
    super(message, details.cause !== undefined ? { cause: details.cause } : undefined);
    this.name = 'OrvexSignerError';
    this.code = code;
    // The text exactly as the host, the extension or the browser gave it.
    this.description = message;
    // "0x8010006B" when the host's description starts "Error 0x8010006B - ", else null.
    this.hostCode = details.hostCode ?? null;
    // The host's answer data, when there was one, without any password member.
    this.answer = details.answer !== undefined ? withoutPassword(details.answer) : undefined;
  }
}

/** The code and numeric error a host description stands for. */
function classifyHostDescription(description) {
  const text = typeof description === 'string' ? description : '';
  const m = /^Error (0x[0-9A-Fa-f]+) - /.exec(text);
  if (m) {
    const value = Number.parseInt(m[1].slice(2), 16);
    return { code: HOST_ERROR_CODES.get(value) ?? 'PROVIDER_ERROR', hostCode: m[1] };
  }
  let code = 'HOST_ERROR';
  if (/^Bad parameter |^Unknow request action/.test(text)) code = 'BAD_PARAMETER';
  else if (/^Error file data too large/.test(text)) code = 'TOO_LARGE';
  else if (/^Error (open|read) file data/.test(text)) code = 'FILE_ERROR';
  // CAdES-T: a host without a time-stamp authority, or one that did not give a good token.
  else if (/^Error time-stamp authority not configured/.test(text)) code = 'TSA_NOT_CONFIGURED';
  else if (/^Error time-stamp /.test(text)) code = 'TSA_FAILED';
  return { code, hostCode: null };
}

// Marks the extension's refusal of a file's pieces that came before the site
// was allowed, now that it is: sign() then sends the file once more.
const RESEND_CONTENT = Symbol('resendContent');

function extensionError(message, code, resendContent = false) {
  const text = typeof message === 'string' && message !== '' ? message : 'The signing extension failed.';
  let error;
  if (typeof code === 'string' && EXTENSION_CODES.has(code)) error = new OrvexSignerError(code, text);
  else error = new OrvexSignerError(TEXT_CODES.find(([re]) => re.test(text))?.[1] ?? 'EXTENSION_ERROR', text);
  if (resendContent) error[RESEND_CONTENT] = true;
  return error;
}

function withoutPassword(value) {
  if (Array.isArray(value)) return value.map(withoutPassword);
  if (!value || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) if (k !== 'password') out[k] = withoutPassword(v);
  return out;
}

function cancelled(signal) {
  const reason = signal?.reason;
  return new OrvexSignerError('CANCELLED', 'The call was cancelled.',
                              reason !== undefined ? { cause: reason } : {});
}

function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
             (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
    else n += 3;
  }
  return n;
}

function toBlob(file) {
  if (typeof Blob !== 'undefined' && file instanceof Blob) return file;
  if (file instanceof ArrayBuffer || ArrayBuffer.isView(file)) return new Blob([file]);
  throw new OrvexSignerError('BAD_PARAMETER', 'The file must be a File, Blob, ArrayBuffer or typed array.');
}

// Base64 is made a slice at a time; a multiple of 3 bytes, so the pieces join
// into one valid text. 2 MiB of Base64 a slice: each piece handed on to the
// extension is a short task for the page's thread.
const SLICE_BYTES = 1.5 * 1024 * 1024;

// Base64 of bytes where the browser has no encoder of its own, a block at a
// time so no argument list grows with the file. Kept free of outside names: the
// worker's source carries it too.
function bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

// Runs inside a dedicated worker: reads the Blob a slice at a time with the
// browser's own Base64 encoder (FileReaderSync), and sends each slice's text
// back as it is made (`pieces`), or reports each slice and sends the joined
// text at the end. Kept free of outside names: its source becomes the worker.
function encoderWorker() {
  self.onmessage = async (event) => {
    const { blob, sliceBytes, each } = event.data;
    try {
      const pieces = [];
      const sync = typeof FileReaderSync === 'function' ? new FileReaderSync() : null;
      // The browser's own encoder of bytes, where there is one: about three
      // times as fast as a data URL.
      const native = typeof Uint8Array.prototype.toBase64 === 'function';
      for (let at = 0; at < blob.size; at += sliceBytes) {
        const part = blob.slice(at, Math.min(blob.size, at + sliceBytes));
        let b64;
        if (sync && native) {
          b64 = new Uint8Array(sync.readAsArrayBuffer(part)).toBase64();
        } else if (native) {
          b64 = new Uint8Array(await part.arrayBuffer()).toBase64();
        } else if (sync) {
          const url = sync.readAsDataURL(part);
          b64 = url.slice(url.indexOf(',') + 1);
        } else {
          b64 = bytesToBase64(new Uint8Array(await part.arrayBuffer()));
        }
        const loaded = Math.min(blob.size, at + sliceBytes);
        if (each) {
          self.postMessage({ loaded, piece: b64 });
        } else {
          pieces.push(b64);
          self.postMessage({ loaded });
        }
      }
      self.postMessage(each ? { done: true } : { done: true, text: pieces.join('') });
    } catch (e) {
      self.postMessage({ error: String(e?.message ?? e) });
    }
  };
}

// A document goes to the host in pieces of this many bytes: each one a native
// message of its own, read only when the extension has room for it.
const DOCUMENT_PIECE_BYTES = 1024 * 1024;

// Runs inside a dedicated worker: reads and encodes one slice of the Blob per
// request ({ at, end }), so the page asks only for what the extension may take.
function pieceWorker() {
  let blob = null;
  const sync = typeof FileReaderSync === 'function' ? new FileReaderSync() : null;
  const native = typeof Uint8Array.prototype.toBase64 === 'function';
  self.onmessage = async (event) => {
    const m = event.data;
    if (m.blob) {
      blob = m.blob;
      return;
    }
    try {
      const part = blob.slice(m.at, m.end);
      let b64;
      if (sync && native) b64 = new Uint8Array(sync.readAsArrayBuffer(part)).toBase64();
      else if (native) b64 = new Uint8Array(await part.arrayBuffer()).toBase64();
      else if (sync) {
        const url = sync.readAsDataURL(part);
        b64 = url.slice(url.indexOf(',') + 1);
      } else b64 = bytesToBase64(new Uint8Array(await part.arrayBuffer()));
      self.postMessage({ at: m.at, piece: b64 });
    } catch (e) {
      self.postMessage({ at: m.at, error: String(e?.message ?? e) });
    }
  };
}

let pieceWorkerUrl = null;
function startPieceWorker() {
  if (typeof Worker !== 'function' || typeof URL?.createObjectURL !== 'function') return null;
  try {
    if (!pieceWorkerUrl) {
      const source = `${bytesToBase64.toString()}\n(${pieceWorker.toString()})();`;
      pieceWorkerUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    }
    return new Worker(pieceWorkerUrl);
  } catch {
    return null;
  }
}

// The page's own thread, where no worker may run: one slice's Base64.
async function encodeSliceHere(part) {
  if (typeof Uint8Array.prototype.toBase64 === 'function') return new Uint8Array(await part.arrayBuffer()).toBase64();
  if (typeof FileReader === 'function') {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(part);
    });
  }
  return bytesToBase64(new Uint8Array(await part.arrayBuffer()));
}

/**
 * The Blob's pieces of Base64, one per next() (null after the last), each
 * complete in itself. One piece is read ahead while the last one travels, no
 * more: the page holds at most two, whatever the size.
 */
function pieceReader(blob, useWorker) {
  let worker = useWorker ? startPieceWorker() : null;
  const waiting = new Map(); // offset -> { resolve, reject }
  let heard = false;
  const fallBack = (reason) => {
    // A worker refused by the page's Content-Security-Policy fails before it ran.
    worker?.terminate();
    worker = null;
    for (const [at, w] of waiting) encodeSliceHere(blob.slice(at, Math.min(blob.size, at + DOCUMENT_PIECE_BYTES))).then(w.resolve, w.reject);
    waiting.clear();
    return reason;
  };
  if (worker) {
    worker.onmessage = (event) => {
      heard = true;
      const { at, piece, error } = event.data;
      const w = waiting.get(at);
      waiting.delete(at);
      if (error !== undefined) w?.reject(readError(new Error(error)));
      else w?.resolve(piece);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      if (!heard) {
        fallBack();
        return;
      }
      const e = readError(new Error(event.message || 'the encoding worker failed'));
      for (const w of waiting.values()) w.reject(e);
      waiting.clear();
    };
    worker.postMessage({ blob });
  }
  const read = (at) => {
    const end = Math.min(blob.size, at + DOCUMENT_PIECE_BYTES);
    if (!worker) return encodeSliceHere(blob.slice(at, end)).catch((e) => { throw readError(e); });
    return new Promise((resolve, reject) => {
      waiting.set(at, { resolve, reject });
      worker.postMessage({ at, end });
    });
  };
  let at = 0;
  let ahead = null;
  return {
    next() {
      if (at >= blob.size) return Promise.resolve(null);
      const current = ahead ?? read(at);
      at += DOCUMENT_PIECE_BYTES;
      ahead = at < blob.size ? read(at) : null;
      ahead?.catch(() => {}); // its fault is reported when it is taken
      return current;
    },
    close() {
      worker?.terminate();
      worker = null;
      waiting.clear();
    },
  };
}

let workerUrl = null;
function startEncoderWorker() {
  if (typeof Worker !== 'function' || typeof URL?.createObjectURL !== 'function') return null;
  try {
    if (!workerUrl) {
      const source = `${bytesToBase64.toString()}\n(${encoderWorker.toString()})();`;
      workerUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    }
    return new Worker(workerUrl);
  } catch {
    // A page whose Content-Security-Policy forbids blob: workers encodes on its own thread.
    return null;
  }
}

function readError(e) {
  return new OrvexSignerError('FILE_ERROR', 'The file cannot be read: ' + (e?.message ?? String(e)),
                              { cause: e });
}

// The page's own thread: each slice is encoded by the browser (toBase64 or
// FileReader) or, where there is neither (node), by btoa; the thread is free
// between slices.
async function encodeHere(blob, onSlice, signal, onPiece) {
  const pieces = [];
  for (let at = 0; at < blob.size; at += SLICE_BYTES) {
    if (signal?.aborted) throw cancelled(signal);
    let b64;
    try {
      const part = blob.slice(at, Math.min(blob.size, at + SLICE_BYTES));
      if (typeof Uint8Array.prototype.toBase64 === 'function') {
        b64 = new Uint8Array(await part.arrayBuffer()).toBase64();
      } else if (typeof FileReader === 'function') {
        b64 = await new Promise((resolve, reject) => {
          const reader = new FileReader();
          reader.onload = () => {
            const url = String(reader.result);
            resolve(url.slice(url.indexOf(',') + 1));
          };
          reader.onerror = () => reject(reader.error);
          reader.readAsDataURL(part);
        });
      } else {
        b64 = bytesToBase64(new Uint8Array(await part.arrayBuffer()));
      }
    } catch (e) {
      throw readError(e);
    }
    if (onPiece) onPiece(b64);
    else pieces.push(b64);
    onSlice(Math.min(blob.size, at + SLICE_BYTES));
  }
  if (signal?.aborted) throw cancelled(signal);
  return onPiece ? undefined : pieces.join('');
}

/**
 * Base64 of a Blob's bytes. Encoded in a worker where the page allows one, so
 * a large file does not hold the page's thread; `onSlice(loadedBytes)` follows
 * the reading; an aborted `signal` stops it. With `onPiece(text)` each slice's
 * Base64 is handed over as it is made, in order, and nothing is joined: the
 * promise then resolves with undefined.
 */
function blobToBase64(blob, { onSlice = () => {}, onPiece, signal, useWorker = true } = {}) {
  if (signal?.aborted) return Promise.reject(cancelled(signal));
  const worker = useWorker ? startEncoderWorker() : null;
  if (!worker) return encodeHere(blob, onSlice, signal, onPiece);
  return new Promise((resolve, reject) => {
    const stop = () => {
      worker.terminate();
      reject(cancelled(signal));
    };
    const finish = () => {
      signal?.removeEventListener('abort', stop);
      worker.terminate();
    };
    signal?.addEventListener('abort', stop, { once: true });
    let heard = false;
    worker.onmessage = (event) => {
      // Slices the worker sent before it was stopped are not handed on.
      if (signal?.aborted) return;
      heard = true;
      const m = event.data;
      if (m.error !== undefined) {
        finish();
        reject(readError(new Error(m.error)));
      } else if (m.done) {
        finish();
        resolve(m.text);
      } else {
        if (m.piece !== undefined) onPiece?.(m.piece);
        onSlice(m.loaded);
      }
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      finish();
      // A worker refused by the page's Content-Security-Policy may fail only
      // now, before it ran: the page's own thread does the work then.
      if (!heard) encodeHere(blob, onSlice, signal, onPiece).then(resolve, reject);
      else reject(readError(new Error(event.message || 'the encoding worker failed')));
    };
    worker.postMessage({ blob, sliceBytes: SLICE_BYTES, each: typeof onPiece === 'function' });
  });
}

let idCounter = 0;
function newId(prefix) {
  idCounter += 1;
  const rand = globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
  return `${prefix}-${idCounter}-${rand}`;
}

function badParameter(text) {
  return new OrvexSignerError('BAD_PARAMETER', text);
}

// What the types refuse is refused here too, before anything is sent: the host
// would take an unknown type as the default and sign something else than asked.
function checkKeyOptions({ password, askPin, storageType }) {
  if (askPin && password !== undefined) {
    throw badParameter('Give either password or askPin, not both: with askPin the extension asks for the PIN.');
  }
  if (storageType !== undefined && storageType !== STORAGE_STORE && storageType !== STORAGE_CONTAINER) {
    throw badParameter(`Unknown storageType ${JSON.stringify(String(storageType))}: give ` +
                       `'${STORAGE_CONTAINER}' or '${STORAGE_STORE}'.`);
  }
}

// A key is named by a handle from openProvider or by its container, not both:
// without either the provider would pick its default container, a key the
// user did not choose.
function checkKeyChoice({ handle, containerName }) {
  if ((handle === undefined || handle === null) === (containerName === undefined || containerName === null)) {
    throw badParameter(handle === undefined || handle === null
      ? 'Name the key: a handle from openProvider, or a containerName.'
      : 'Give either a handle or a containerName, not both.');
  }
}

function addOptional(data, members) {
  for (const [name, value] of Object.entries(members)) {
    if (value !== undefined && value !== null) data[name] = value;
  }
}

function checkSignatureType(signatureType) {
  if (!SIGNATURE_TYPES.includes(signatureType)) {
    throw badParameter(`Unknown signatureType ${JSON.stringify(String(signatureType))}: give one of ` +
                       `${SIGNATURE_TYPES.map((t) => `'${t}'`).join(', ')}.`);
  }
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// The host checks the digest's size for the provider; the client only makes
// sure what it sends is Base64 of some bytes.
function digestText(digest) {
  if (typeof digest === 'string') {
    if (digest !== '' && BASE64.test(digest)) return digest;
  } else if (digest instanceof ArrayBuffer || ArrayBuffer.isView(digest)) {
    const bytes = digest instanceof ArrayBuffer ? new Uint8Array(digest)
      : new Uint8Array(digest.buffer, digest.byteOffset, digest.byteLength);
    if (bytes.length) return bytesToBase64(bytes);
  }
  throw badParameter('The digest must be the hash value: Base64 text, an ArrayBuffer or a typed array, not empty.');
}

function requestBytes(data, blob) {
  return utf8Length(JSON.stringify({ contentId: newId('req'), data: { ...data, contentFile: '' } })) +
    4 * Math.ceil(blob.size / 3);
}

// Refuses, before anything is read, a file whose one request would pass the browser's limit.
function checkRequestSize(data, blob) {
  const bytes = requestBytes(data, blob);
  if (bytes >= MAX_REQUEST_BYTES) {
    throw new OrvexSignerError('TOO_LARGE', `The file of ${blob.size} bytes makes a request of ` +
                               `${bytes} bytes; a browser passes the signing host less than ` +
                               '64 MiB (files up to about 48 MiB). Sign it by fileUrl instead.');
  }
}

// What one document of sign() or signBatch() becomes, checked before anything
// is read or sent: the request's data, the extension's options, and the bytes
// still to be encoded (null for a URL or a digest).
function documentPlan(doc, key, pageUrl) {
  const { signatureType = SIGNATURE_RAW, file, fileUrl, digest, fileName, fileDataPath } = doc;
  if (fileDataPath !== undefined) {
    // The extension refuses it as well; an older one would let any page sign any file.
    throw new OrvexSignerError('PATH_REFUSED', 'A page may not name a file on the user\'s machine ' +
                               '(fileDataPath); sign a file, a fileUrl or a digest.');
  }
  checkSignatureType(signatureType);
  const given = [file, fileUrl, digest].filter((v) => v !== undefined).length;
  if (given !== 1) {
    throw badParameter(given === 0 ? 'Nothing to sign: give a file, a fileUrl or a digest.'
      : 'Give one of file, fileUrl and digest, not more.');
  }
  if (fileName !== undefined && (typeof fileName !== 'string' || digest !== undefined)) {
    throw badParameter('fileName is the text shown for a file or a fileUrl; a digest has none.');
  }
  const data = { requestAction: 'getSignature', providerName: key.providerName, signatureType };
  addOptional(data, { containerName: key.containerName, password: key.askPin ? undefined : key.password,
                      storageType: key.storageType, handleProvider: key.handle });
  const options = {};
  let blob = null;
  if (digest !== undefined) {
    // The other forms hash the document themselves; the host refuses a digest with them.
    if (signatureType !== SIGNATURE_RAW) {
      throw badParameter(`A digest is signed only as a bare signature ('${SIGNATURE_RAW}'), not as ` +
                         `'${signatureType}'.`);
    }
    data.digest = digestText(digest);
  } else if (fileUrl !== undefined) {
    options.fileUrl = new URL(String(fileUrl), pageUrl).href;
  } else {
    blob = toBlob(file);
    // One request must stay under the browser's limit, unless the extension
    // takes the document in pieces (sign() checks once it knows).
    if (!doc.inPieces) checkRequestSize(data, blob);
  }
  // The confirmation window shows the name of a file the page chose.
  const name = fileName ?? (typeof File === 'function' && file instanceof File ? file.name : undefined);
  if (typeof name === 'string' && name !== '') options.fileName = name;
  return { data, options, blob, signatureType };
}

// Whether Base64 text starts as a CMS ContentInfo of signed data does:
// SEQUENCE, then the OID 1.2.840.113549.1.7.2.
const SIGNED_DATA_OID = [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02];
function looksLikeSignedData(b64) {
  let head;
  try {
    head = atob(b64.slice(0, 24));
  } catch {
    return false;
  }
  if (head.charCodeAt(0) !== 0x30) return false;
  const len = head.charCodeAt(1);
  const at = len < 0x80 ? 2 : 2 + (len & 0x7f);
  return SIGNED_DATA_OID.every((b, i) => head.charCodeAt(at + i) === b);
}

// The signature of a successful getSignature answer, and for CAdES-T the
// time the time-stamp authority gave, as the host wrote it (ISO 8601, UTC).
// A host older than the form asked for signs it as a bare signature, or
// without the time stamp, and says success: that is refused, not passed on
// as the form the page asked for.
function signedDocument(answer, signatureType) {
  if (typeof answer.signature !== 'string' || answer.signature === '') {
    throw new OrvexSignerError('BAD_ANSWER', 'The signing host returned no signature.', { answer });
  }
  if (signatureType !== SIGNATURE_RAW && !looksLikeSignedData(answer.signature)) {
    throw new OrvexSignerError('BAD_ANSWER', `The signing host returned no CMS message for '${signatureType}': ` +
                               'it may be older than that form; update it.', { answer });
  }
  const time = typeof answer.timeStampTime === 'string' && answer.timeStampTime !== ''
    ? answer.timeStampTime : null;
  if (signatureType === SIGNATURE_CADES_T && time === null) {
    throw new OrvexSignerError('BAD_ANSWER', 'The signing host returned no time stamp for \'CAdES-T\': it may ' +
                               'be older than that form; update it.', { answer });
  }
  return { signature: answer.signature, signatureType, timeStampTime: time };
}

function hostFailure(answer) {
  const text = typeof answer.description === 'string' && answer.description !== ''
    ? answer.description : 'The signing host reported an error.';
  const { code, hostCode } = classifyHostDescription(answer.description);
  return new OrvexSignerError(code, text, { hostCode, answer });
}

function callProgress(onProgress, event) {
  try {
    onProgress?.(event);
  } catch {
    // A page's progress handler that throws does not stop the call.
  }
}

class OrvexSigner {
  /**
   * @param {object} [options]
   * @param {number} [options.timeoutMs] how long the extension waits for each answer of the host
   * @param {number} [options.extensionTimeoutMs] how long to wait for the extension to answer a ping
   * @param {boolean} [options.useWorker] encode files in a worker (default true)
   * @param {Window} [options.window] the window the extension's content script serves
   */
  constructor(options = {}) {
    this.timeoutMs = options.timeoutMs ?? 5 * 60 * 1000;
    this.extensionTimeoutMs = options.extensionTimeoutMs ?? 2000;
    this.useWorker = options.useWorker ?? true;
    this.window = options.window ?? globalThis.window;
    this.pending = new Map(); // message id -> { resolve, reject, onProgress }
    this.ready = null;
    this.features = new Set(); // what the extension's ping named
    this.onMessage = (event) => this.handleMessage(event);
    this.window.addEventListener('message', this.onMessage);
  }

  /** Stops listening; pending calls are rejected with CANCELLED. */
  dispose() {
    this.window.removeEventListener('message', this.onMessage);
    for (const p of this.pending.values()) {
      p.reject(new OrvexSignerError('CANCELLED', 'The signer was disposed.'));
    }
    this.pending.clear();
  }

  handleMessage(event) {
    if (event.source !== this.window) return;
    const msg = event.data;
    if (!msg || typeof msg !== 'object') return;
    if (msg.type !== RESPONSE && msg.type !== PONG && msg.type !== PROGRESS && msg.type !== BATCH_RESPONSE &&
        msg.type !== DOCUMENT_ACK) return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    if (msg.type === DOCUMENT_ACK) {
      p.onAck?.(msg);
      return;
    }
    if (msg.type === PROGRESS) {
      try {
        p.onProgress?.(msg);
      } catch {
        // A page's progress handler that throws does not stop the call.
      }
      return;
    }
    this.pending.delete(msg.id);
    if (msg.type === PONG) p.resolve({ version: msg.version, features: msg.features });
    else if (msg.type === BATCH_RESPONSE) p.resolve(msg.results);
    else if (typeof msg.error === 'string') p.reject(extensionError(msg.error, msg.code, msg.resendContent === true));
    else if (msg.status !== undefined) p.resolve(msg.status);
    else p.resolve(msg.answer);
  }

  post(message) {
    const origin = this.window.location.origin;
    this.window.postMessage(message, origin === 'null' ? '*' : origin);
  }

  // One message to the extension and its reply; rejects with TIMEOUT after
  // waitMs (when given) and with CANCELLED when `signal` aborts, in which case
  // `onAbort(id)` runs first. With `resendMs` the same message goes again that
  // often until it is answered: one posted before the content script listens
  // is lost, and the first answer settles it (later copies find nothing pending).
  exchange(message, { waitMs, resendMs, signal, onProgress, onAbort, onAck } = {}) {
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(cancelled(signal));
        return;
      }
      const id = message.id;
      let timer = null;
      let again = null;
      const stopTimers = () => {
        clearTimeout(timer);
        clearInterval(again);
      };
      const abort = () => {
        if (!this.pending.has(id)) return;
        this.pending.delete(id);
        stopTimers();
        onAbort?.(id);
        reject(cancelled(signal));
      };
      const settle = (fn) => (v) => {
        stopTimers();
        signal?.removeEventListener('abort', abort);
        fn(v);
      };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject), onProgress, onAck });
      signal?.addEventListener('abort', abort, { once: true });
      if (waitMs !== undefined) {
        timer = setTimeout(() => {
          this.pending.delete(id);
          clearInterval(again);
          signal?.removeEventListener('abort', abort);
          reject(new OrvexSignerError('TIMEOUT', 'timeout'));
        }, Math.max(0, waitMs));
      }
      this.post(message);
      if (resendMs !== undefined) again = setInterval(() => this.post(message), resendMs);
    });
  }

  /**
   * Resolves with the extension's version; rejects with EXTENSION_MISSING when
   * the extension is not there.
   */
  extensionVersion({ signal } = {}) {
    if (signal?.aborted) return Promise.reject(cancelled(signal));
    if (!this.ready) {
      this.ready = this.exchange({ type: PING, id: newId('ping') },
                                 { waitMs: this.extensionTimeoutMs, resendMs: PING_RESEND_MS }).then((pong) => {
        // An extension that names no features takes a file's content inside its request only.
        this.features = new Set(Array.isArray(pong.features) ? pong.features : []);
        return pong.version;
      }, (e) => {
        this.ready = null;
        if (e.code === 'TIMEOUT') {
          throw new OrvexSignerError('EXTENSION_MISSING', 'The Orvex Data Signed extension is not ' +
                                     'installed or is not enabled for this page.');
        }
        throw e;
      });
    }
    if (!signal) return this.ready;
    // The shared ping goes on for the other callers; only this wait stops.
    return new Promise((resolve, reject) => {
      if (signal.aborted) {
        reject(cancelled(signal));
        return;
      }
      const abort = () => reject(cancelled(signal));
      signal.addEventListener('abort', abort, { once: true });
      this.ready.then(resolve, reject).finally(() => signal.removeEventListener('abort', abort));
    });
  }

  /**
   * What a page needs before it offers signing; never rejects but for an
   * aborted signal. `code` is null when everything is in place, else the
   * ErrorCode of the first thing missing. The extension must answer its ping
   * within extensionTimeoutMs (else EXTENSION_MISSING), and everything within
   * timeoutMs (default 5 s, enough for a background that is still waking;
   * else TIMEOUT). A running extension answers in milliseconds.
   */
  async status({ signal, timeoutMs = STATUS_TIMEOUT_MS } = {}) {
    const start = Date.now();
    const result = {
      ok: false, code: null, clientVersion: VERSION, extension: false, extensionVersion: null,
      host: 'unknown', hostMessage: null, site: 'unknown',
    };
    if (signal?.aborted) throw cancelled(signal);
    let version;
    try {
      ({ version } = await this.exchange({ type: PING, id: newId('ping') },
                                         { waitMs: Math.min(timeoutMs, this.extensionTimeoutMs),
                                           resendMs: PING_RESEND_MS, signal }));
    } catch (e) {
      if (e.code === 'CANCELLED') throw e;
      result.code = 'EXTENSION_MISSING';
      return result;
    }
    result.extension = true;
    result.extensionVersion = typeof version === 'string' ? version : null;
    let state;
    if (result.extensionVersion === '0.1.0') {
      // The first extension has no status question and no consent: an action
      // the host does not know is answered with a fixed text that proves it runs.
      state = await this.probeHost(timeoutMs - (Date.now() - start), signal);
    } else {
      try {
        state = await this.exchange({ type: STATUS, id: newId('status') },
                                    { waitMs: timeoutMs - (Date.now() - start), resendMs: STATUS_RESEND_MS,
                                      signal });
      } catch (e) {
        if (e.code === 'CANCELLED') throw e;
        result.code = e.code;
        return result;
      }
    }
    if (state && typeof state === 'object') {
      if (typeof state.extensionVersion === 'string') result.extensionVersion = state.extensionVersion;
      if (['ok', 'missing', 'forbidden', 'exited'].includes(state.host)) result.host = state.host;
      if (typeof state.hostMessage === 'string') result.hostMessage = state.hostMessage;
      if (['allowed', 'prompt', 'denied', 'refused'].includes(state.site)) result.site = state.site;
    }
    const hostCodes = { missing: 'HOST_MISSING', forbidden: 'HOST_FORBIDDEN', exited: 'HOST_EXITED' };
    const siteCodes = { denied: 'CONSENT_DENIED', refused: 'SITE_REFUSED' };
    result.code = siteCodes[result.site] ?? hostCodes[result.host] ?? null;
    result.ok = result.code === null;
    return result;
  }

  async probeHost(waitMs, signal) {
    const contentId = 'orvex-status';
    const message = { type: REQUEST, id: newId('msg'), timeoutMs: Math.max(1000, waitMs),
                      request: { contentId, data: { requestAction: 'orvexStatus' } } };
    try {
      const answer = await this.exchange(message, {
        waitMs, signal, onAbort: (id) => this.post({ type: CANCEL, id }),
      });
      const ok = typeof answer?.data?.description === 'string' &&
                 answer.data.description.startsWith('Unknow request action');
      return { host: ok ? 'ok' : 'exited' };
    } catch (e) {
      if (e.code === 'CANCELLED') throw e;
      const host = { HOST_MISSING: 'missing', HOST_FORBIDDEN: 'forbidden', HOST_EXITED: 'exited' };
      return { host: host[e.code] ?? 'unknown', hostMessage: e.code === 'TIMEOUT' ? null : e.message };
    }
  }

  /**
   * Sends one request; `data` becomes the request's data object. Resolves with
   * the answer's data whatever its result (without any password member).
   * The host echoes every member of `data` but contentFile, so send only what
   * the action needs.
   * @param {object} data
   * @param {object} [options] { signal, onProgress, fileUrl, fileName, askPin, timeoutMs }
   */
  request(data, options = {}) {
    return this.send(data, options, null);
  }

  // request(), and for a file whose Base64 went ahead in pieces under the
  // message id `pieces.id`, the count of them.
  async send(data, { signal, onProgress, fileUrl, fileName, askPin, timeoutMs } = {}, pieces) {
    await this.extensionVersion({ signal });
    const contentId = newId('req');
    const options = {};
    if (fileUrl !== undefined) options.fileUrl = fileUrl;
    if (fileName !== undefined) options.fileName = fileName;
    if (askPin) options.askPin = true;
    if (pieces) options.contentPieces = pieces.count;
    const message = { type: REQUEST, id: pieces?.id ?? newId('msg'), timeoutMs: timeoutMs ?? this.timeoutMs,
                      request: { contentId, data } };
    if (Object.keys(options).length) message.options = options;
    const report = (event) => callProgress(onProgress, event);
    const relay = onProgress && ((m) => {
      const phase = m.phase === 'sent' ? 'signing' : m.phase;
      if (typeof phase !== 'string') return;
      const event = { phase };
      if (typeof m.loaded === 'number') event.loaded = m.loaded;
      if (typeof m.total === 'number') event.total = m.total;
      report(event);
    });
    report({ phase: 'sending' });
    const answer = await this.exchange(message, {
      signal, onProgress: relay,
      onAbort: (id) => this.post({ type: CANCEL, id }),
    });
    if (!answer || typeof answer !== 'object' || answer.contentId !== contentId ||
        !answer.data || typeof answer.data !== 'object') {
      throw new OrvexSignerError('BAD_ANSWER',
                                 'The signing host sent an answer that does not belong to the request.');
    }
    return withoutPassword(answer.data);
  }

  async call(data, options, pieces = null) {
    const answer = await this.send(data, options, pieces);
    if (answer.result !== 'success') throw hostFailure(answer);
    return answer;
  }

  /** Names of the provider's key containers (no PIN needed). */
  async listContainers(providerName, { signal } = {}) {
    const answer = await this.call({ requestAction: 'getListContainer', providerName }, { signal });
    return typeof answer.containers === 'string' && answer.containers !== ''
      ? answer.containers.split(';') : [];
  }

  /**
   * Opens a context on a key container with its PIN, given as `password` or,
   * with `askPin`, typed into the extension's own window; resolves with the
   * handle to pass on.
   */
  async openProvider({ providerName, containerName, password, askPin = false, signal } = {}) {
    checkKeyOptions({ password, askPin });
    const data = { requestAction: 'openCryptoProvider', providerName, containerName };
    if (!askPin) data.password = password ?? '';
    const answer = await this.call(data, { signal, askPin });
    if (typeof answer.handleProvider !== 'number') {
      throw new OrvexSignerError('BAD_ANSWER', 'The signing host returned no provider handle.',
                                 { answer });
    }
    return answer.handleProvider;
  }

  /** Closes a handle from openProvider. */
  async closeProvider(handle, { signal } = {}) {
    await this.call({ requestAction: 'closeCryptoProvider', handleProvider: handle }, { signal });
  }

  /**
   * Base64 of the signer's DER certificate, from the container or, with
   * storageType STORAGE_STORE, from the personal store. With `handle` the
   * opened context is used and the other names are not needed. Reading the
   * container's certificate needs no PIN.
   */
  async getCertificate({ providerName, containerName, password, storageType, handle, askPin = false,
                         signal } = {}) {
    checkKeyOptions({ password, askPin, storageType });
    checkKeyChoice({ handle, containerName });
    const data = { requestAction: 'getCertificate', providerName };
    addOptional(data, { containerName, password: askPin ? undefined : password, storageType,
                        handleProvider: handle });
    const answer = await this.call(data, { signal, askPin });
    return answer.certificate ?? '';
  }

  // Each slice's Base64 goes to the extension as it is made, in a task of its
  // own, under the message id `id`; the request then names how many there were.
  // The page's thread never holds, joins or measures the whole text.
  async postPieces(blob, signal, onSlice, id = newId('msg')) {
    let count = 0;
    try {
      await blobToBase64(blob, {
        signal, useWorker: this.useWorker, onSlice,
        onPiece: (text) => this.post({ type: PIECE, id, index: count++, text }),
      });
    } catch (e) {
      // The extension frees what it holds of the pieces.
      if (count > 0) this.post({ type: CANCEL, id });
      throw e;
    }
    return { id, count };
  }

  /**
   * A document sent as the request first, then piece by piece as the
   * extension acknowledges them: it names how many pieces past the last one
   * the host took may be on the way. Resolves with the answer's data, as
   * send() does; 'sending' progress carries the bytes the host holds.
   */
  async sendDocument(data, { signal, onProgress, fileName, askPin, timeoutMs }, blob) {
    const contentId = newId('req');
    const id = newId('msg');
    const options = { documentSize: blob.size };
    if (fileName !== undefined) options.fileName = fileName;
    if (askPin) options.askPin = true;
    const message = { type: REQUEST, id, timeoutMs: timeoutMs ?? this.timeoutMs,
                      request: { contentId, data }, options };
    const report = (event) => callProgress(onProgress, event);
    const reader = pieceReader(blob, this.useWorker);
    let posted = 0;
    let allowed = 0;
    let pumping = false;
    let readFault = null;
    const pump = async () => {
      if (pumping) return;
      pumping = true;
      try {
        while (posted < allowed && this.pending.has(id)) {
          const text = await reader.next();
          if (text === null || !this.pending.has(id)) break;
          this.post({ type: DOCUMENT_PIECE, id, index: posted++, text });
        }
      } catch (e) {
        // The extension drops what the host staged of it.
        readFault = e;
        this.post({ type: CANCEL, id });
      } finally {
        pumping = false;
      }
    };
    const onAck = (m) => {
      if (!Number.isSafeInteger(m.taken) || !Number.isSafeInteger(m.window)) return;
      allowed = Math.max(allowed, m.taken + m.window);
      if (typeof m.bytesTaken === 'number') report({ phase: 'sending', loaded: m.bytesTaken, total: blob.size });
      pump();
    };
    const relay = (m) => {
      const phase = m.phase === 'sent' ? 'signing' : m.phase;
      // The acknowledgements report the bytes sent.
      if (typeof phase !== 'string' || phase === 'sending') return;
      const event = { phase };
      if (typeof m.loaded === 'number') event.loaded = m.loaded;
      if (typeof m.total === 'number') event.total = m.total;
      report(event);
    };
    report({ phase: 'sending', loaded: 0, total: blob.size });
    let answer;
    try {
      answer = await this.exchange(message, {
        signal, onProgress: relay, onAck,
        onAbort: (msgId) => this.post({ type: CANCEL, id: msgId }),
      });
    } catch (e) {
      if (readFault && e.code === 'CANCELLED' && !signal?.aborted) throw readFault;
      throw e;
    } finally {
      reader.close();
    }
    if (!answer || typeof answer !== 'object' || answer.contentId !== contentId ||
        !answer.data || typeof answer.data !== 'object') {
      throw new OrvexSignerError('BAD_ANSWER',
                                 'The signing host sent an answer that does not belong to the request.');
    }
    const out = withoutPassword(answer.data);
    if (out.result !== 'success') throw hostFailure(out);
    return out;
  }

  /**
   * Base64 signature of `file` (a File, Blob, ArrayBuffer or typed array), of
   * the file at `fileUrl` (of the page's own origin), which the extension
   * downloads, or of a hash value the page computed (`digest`, RAW only).
   * signatureType: SIGNATURE_RAW (the default, the bare signature over the
   * file's hash, big-endian), SIGNATURE_PKCS7 (detached CMS), SIGNATURE_CADES_BES
   * (that with the signing-certificate-v2 attribute), SIGNATURE_CADES_T (that
   * with a time stamp; signDetailed() also gives its time). Anything else is
   * refused (BAD_PARAMETER), as are none or more than one of file, fileUrl and
   * digest, and askPin with a password. A path on the user's machine
   * (fileDataPath) is not the page's to name: PATH_REFUSED.
   * `onProgress({ phase, loaded?, total? })` follows the call: 'reading' (the
   * file is read and encoded), 'sending', then the extension's 'consent',
   * 'confirm', 'pin', 'downloading', and 'signing' once the whole request
   * reached the host. A site's first signing of a `file` reads it twice:
   * 'consent', then 'reading' again.
   */
  async sign(options = {}) {
    return (await this.signDetailed(options)).signature;
  }

  /** As sign(), resolving with { signature, signatureType, timeStampTime } (the time for CAdES-T, else null). */
  async signDetailed({ providerName, containerName, password, handle, signatureType = SIGNATURE_RAW,
                       storageType, file, fileUrl, digest, fileName, fileDataPath, askPin = false, signal,
                       onProgress } = {}) {
    if (signal?.aborted) throw cancelled(signal);
    checkKeyOptions({ password, askPin, storageType });
    checkKeyChoice({ handle, containerName });
    const plan = documentPlan({ signatureType, file, fileUrl, digest, fileName, fileDataPath, inPieces: true },
                              { providerName, containerName, password, handle, storageType, askPin },
                              this.window.location.href);
    const { data, blob } = plan;
    const options = { signal, onProgress, askPin, ...plan.options };
    if (blob) {
      await this.extensionVersion({ signal });
      // The raw form is hashed as the pieces come, by the provider named at the start.
      if (this.features.has('documentPieces') && (signatureType !== SIGNATURE_RAW || typeof providerName === 'string')) {
        return signedDocument(await this.sendDocument(data, options, blob), signatureType);
      }
      checkRequestSize(data, blob);
      const reading = (loaded) => callProgress(onProgress, { phase: 'reading', loaded, total: blob.size });
      reading(0);
      if (this.features.has('contentPieces')) {
        // The extension keeps no content of a site that is not allowed yet:
        // a site's first signing asks the user with the request, and once the
        // site is allowed the extension says the file must come again. It
        // goes once more at once, without a new click (none is needed now).
        for (let attempt = 1; ; attempt++) {
          const pieces = await this.postPieces(blob, signal, reading);
          try {
            return signedDocument(await this.call(data, options, pieces), signatureType);
          } catch (e) {
            // Aborted before the request went out: its pieces are dropped all the same.
            if (signal?.aborted && pieces.count > 0) this.post({ type: CANCEL, id: pieces.id });
            if (attempt > 1 || !e[RESEND_CONTENT] || signal?.aborted) throw e;
            reading(0);
          }
        }
      }
      data.contentFile = await blobToBase64(blob, { signal, useWorker: this.useWorker, onSlice: reading });
    }
    return signedDocument(await this.call(data, options), signatureType);
  }

  /**
   * Signs 1 to MAX_BATCH_ITEMS documents with one key: one confirmation, one
   * PIN. `items` are { file | fileUrl | digest, fileName?, signatureType? }
   * (signatureType defaults to the batch's); the key is named once in the
   * options as for sign(). Resolves with one result per item, in order:
   * { ok: true, signature, signatureType, timeStampTime } or
   * { ok: false, error } (an OrvexSignerError; SKIPPED after a failure with
   * onError 'stop', CANCELLED when the signal aborted before it was signed).
   * Rejects when the batch as a whole did not go (the user cancelled the
   * confirmation or the PIN, consent, bad items, EXTENSION_OUTDATED for an
   * extension without batches).
   */
  async signBatch(items, { providerName, containerName, password, handle, storageType, askPin = false,
                           signatureType = SIGNATURE_RAW, onError = 'stop', timeoutMs, signal,
                           onProgress } = {}) {
    if (signal?.aborted) throw cancelled(signal);
    if (!Array.isArray(items) || items.length < 1 || items.length > MAX_BATCH_ITEMS) {
      throw badParameter(`A batch holds 1 to ${MAX_BATCH_ITEMS} documents.`);
    }
    if (onError !== 'stop' && onError !== 'continue') {
      throw badParameter(`onError is 'stop' or 'continue', not ${JSON.stringify(String(onError))}.`);
    }
    checkKeyOptions({ password, askPin, storageType });
    checkKeyChoice({ handle, containerName });
    if (askPin && handle !== undefined && handle !== null) {
      // The batch's one PIN opens the container for the batch; a handle is already open.
      throw badParameter('askPin opens the container for the batch: give its containerName, not a handle.');
    }
    const key = { providerName, containerName, password, handle, storageType, askPin };
    const count = items.length;
    const plans = items.map((item, index) => {
      try {
        if (!item || typeof item !== 'object') throw badParameter('a document is an object.');
        return documentPlan({ signatureType, ...item }, key, this.window.location.href);
      } catch (e) {
        if (!(e instanceof OrvexSignerError)) throw e;
        throw new OrvexSignerError(e.code, `items[${index}]: ${e.message}`);
      }
    });
    await this.extensionVersion({ signal });
    if (!this.features.has('batch')) {
      throw new OrvexSignerError('EXTENSION_OUTDATED', 'This version of the signing extension does not ' +
                                 'sign batches: update it, or sign the documents one at a time with sign().');
    }
    const progress = (event) => callProgress(onProgress, { ...event, count });
    const relay = (m) => {
      const phase = m.phase === 'sent' ? 'signing' : m.phase;
      if (typeof phase !== 'string') return;
      const event = { phase };
      for (const k of ['index', 'loaded', 'total']) if (typeof m[k] === 'number') event[k] = m[k];
      progress(event);
    };
    for (let attempt = 1; ; attempt++) {
      const id = newId('batch');
      const message = { type: BATCH, id, items: [], onError, timeoutMs: timeoutMs ?? this.timeoutMs };
      if (askPin) message.options = { askPin: true };
      const contentIds = [];
      const posted = [];
      try {
        for (const [index, plan] of plans.entries()) {
          const request = { contentId: newId('req'), data: { ...plan.data } };
          const options = { ...plan.options };
          if (plan.blob) {
            const reading = (loaded) => progress({ phase: 'reading', index, loaded, total: plan.blob.size });
            reading(0);
            if (this.features.has('contentPieces')) {
              // Item k's pieces go under `${id}:${k}`, the id the extension joins them by.
              const pieces = await this.postPieces(plan.blob, signal, reading, `${id}:${index}`);
              if (pieces.count > 0) posted.push(pieces.id);
              options.contentPieces = pieces.count;
            } else {
              request.data.contentFile = await blobToBase64(plan.blob, { signal, useWorker: this.useWorker,
                                                                         onSlice: reading });
            }
          }
          message.items.push(Object.keys(options).length ? { request, options } : { request });
          contentIds.push(request.contentId);
        }
        if (signal?.aborted) throw cancelled(signal);
      } catch (e) {
        // Nothing was asked yet: the extension frees the pieces it holds.
        for (const pieceId of posted) this.post({ type: CANCEL, id: pieceId });
        throw e;
      }
      progress({ phase: 'sending' });
      let reply;
      try {
        reply = await this.exchangeBatch(message, { signal, onProgress: relay });
      } catch (e) {
        if (attempt > 1 || !e[RESEND_CONTENT] || signal?.aborted || posted.length === 0) throw e;
        continue;
      }
      // The user gave up after a wrong or blocked PIN, or the container did
      // not open: the extension answers with the host's answer to opening it.
      const opened = !Array.isArray(reply) && reply && typeof reply === 'object' ? reply.data : undefined;
      if (opened && typeof opened === 'object' && opened.result !== 'success') {
        throw hostFailure(withoutPassword(opened));
      }
      return batchResults(reply, plans, contentIds);
    }
  }

  // A batch and its one answer. Unlike a single call, an aborted signal does
  // not drop the batch at once: the extension is told, and its answer holds
  // the signatures already made (the rest CANCELLED); only an extension that
  // does not answer within a few seconds leaves the call rejected with CANCELLED.
  exchangeBatch(message, { signal, onProgress }) {
    return new Promise((resolve, reject) => {
      const id = message.id;
      let grace = null;
      const abort = () => {
        if (!this.pending.has(id)) return;
        this.post({ type: CANCEL, id });
        grace = setTimeout(() => {
          if (!this.pending.delete(id)) return;
          reject(cancelled(signal));
        }, BATCH_CANCEL_GRACE_MS);
      };
      const settle = (fn) => (v) => {
        clearTimeout(grace);
        signal?.removeEventListener('abort', abort);
        fn(v);
      };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject), onProgress });
      signal?.addEventListener('abort', abort, { once: true });
      this.post(message);
    });
  }
}

// The extension's batch answer as one result per document.
function batchResults(results, plans, contentIds) {
  if (!Array.isArray(results) || results.length !== plans.length) {
    throw new OrvexSignerError('BAD_ANSWER', `The extension answered a batch of ${plans.length} documents ` +
                               `with ${Array.isArray(results) ? results.length : 'no'} results.`);
  }
  return results.map((r, i) => {
    try {
      if (r && typeof r === 'object' && typeof r.error === 'string') throw extensionError(r.error, r.code);
      const answer = r?.answer;
      if (!answer || typeof answer !== 'object' || answer.contentId !== contentIds[i] ||
          !answer.data || typeof answer.data !== 'object') {
        throw new OrvexSignerError('BAD_ANSWER', 'The signing host sent an answer that does not belong ' +
                                   'to the document.');
      }
      const data = withoutPassword(answer.data);
      if (data.result !== 'success') throw hostFailure(data);
      return { ok: true, ...signedDocument(data, plans[i].signatureType) };
    } catch (e) {
      return { ok: false, error: e };
    }
  });
}

globalThis.OrvexSignerClient = Object.freeze({ VERSION, SIGNATURE_PKCS7, SIGNATURE_RAW, SIGNATURE_CADES_BES, SIGNATURE_CADES_T, STORAGE_STORE, STORAGE_CONTAINER, MAX_REQUEST_BYTES, MAX_BATCH_ITEMS, ErrorCode, OrvexSignerError, classifyHostDescription, blobToBase64, OrvexSigner });
})(typeof globalThis !== 'undefined' ? globalThis : this);
