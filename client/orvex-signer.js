// Page-side client of the orvex-data-signed host, reached through the Orvex
// Data Signed browser extension. Plain ES module, no build step:
//
//   import { OrvexSigner } from './orvex-signer.js';
//   const signer = new OrvexSigner();
//   const names = await signer.listContainers(provider);
//   const handle = await signer.openProvider({ providerName: provider, containerName, password });
//   const b64 = await signer.sign({ providerName: provider, handle, file, signatureType: 'PKCS#7' });
//   await signer.closeProvider(handle);
//
// Every call resolves with the action's output or rejects with an
// OrvexSignerError whose message is the host's (or the browser's) description.

const REQUEST = 'orvex-data-signed-request';
const RESPONSE = 'orvex-data-signed-response';
const PING = 'orvex-data-signed-ping';
const PONG = 'orvex-data-signed-pong';

export const SIGNATURE_PKCS7 = 'PKCS#7';
export const SIGNATURE_RAW = 'RAW';
export const STORAGE_STORE = 'STORAGE';
export const STORAGE_CONTAINER = 'CONTAINER';

export class OrvexSignerError extends Error {
  constructor(message, answer) {
    super(message);
    this.name = 'OrvexSignerError';
    // The host's whole answer data, when there was one.
    this.answer = answer;
  }
}

/** Base64 of a Blob's bytes, encoded by the browser off the main thread. */
export function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(new OrvexSignerError('The file cannot be read: ' +
                                                       (reader.error?.message ?? 'unknown error')));
    reader.readAsDataURL(blob);
  });
}

function toBlob(file) {
  if (file instanceof Blob) return file;
  if (file instanceof ArrayBuffer || ArrayBuffer.isView(file)) return new Blob([file]);
  throw new OrvexSignerError('The file must be a File, Blob, ArrayBuffer or typed array.');
}

let idCounter = 0;
function newId(prefix) {
  idCounter += 1;
  const rand = globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
  return `${prefix}-${idCounter}-${rand}`;
}

export class OrvexSigner {
  /**
   * @param {object} [options]
   * @param {number} [options.timeoutMs] how long the extension waits for each answer of the host
   * @param {number} [options.extensionTimeoutMs] how long to wait for the extension to answer a ping
   * @param {Window} [options.window] the window the extension's content script serves
   */
  constructor(options = {}) {
    this.timeoutMs = options.timeoutMs ?? 5 * 60 * 1000;
    this.extensionTimeoutMs = options.extensionTimeoutMs ?? 2000;
    this.window = options.window ?? globalThis.window;
    this.pending = new Map(); // message id -> { resolve, reject, contentId }
    this.ready = null;
    this.onMessage = (event) => this.handleMessage(event);
    this.window.addEventListener('message', this.onMessage);
  }

  /** Stops listening; pending calls are rejected. */
  dispose() {
    this.window.removeEventListener('message', this.onMessage);
    for (const p of this.pending.values()) p.reject(new OrvexSignerError('The signer was disposed.'));
    this.pending.clear();
  }

  handleMessage(event) {
    if (event.source !== this.window) return;
    const msg = event.data;
    if (!msg || typeof msg !== 'object' || (msg.type !== RESPONSE && msg.type !== PONG)) return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.type === PONG) {
      p.resolve(msg.version);
    } else if (typeof msg.error === 'string') {
      p.reject(new OrvexSignerError(msg.error));
    } else {
      p.resolve(msg.answer);
    }
  }

  post(message) {
    const origin = this.window.location.origin;
    this.window.postMessage(message, origin === 'null' ? '*' : origin);
  }

  /** Resolves with the extension's version; rejects when the extension is not there. */
  extensionVersion() {
    if (!this.ready) {
      this.ready = new Promise((resolve, reject) => {
        const id = newId('ping');
        const timer = setTimeout(() => {
          this.pending.delete(id);
          this.ready = null;
          reject(new OrvexSignerError('The Orvex Data Signed extension is not installed or is ' +
                                      'not enabled for this page.'));
        }, this.extensionTimeoutMs);
        this.pending.set(id, {
          resolve: (v) => { clearTimeout(timer); resolve(v); },
          reject: (e) => { clearTimeout(timer); this.ready = null; reject(e); },
        });
        this.post({ type: PING, id });
      });
    }
    return this.ready;
  }

  /**
   * Sends one request; `data` becomes the request's data object. Resolves with
   * the answer's data whatever its result. The answer echoes every member of
   * `data` but contentFile (the password too), so send only what the action needs.
   */
  async request(data) {
    await this.extensionVersion();
    const contentId = newId('req');
    const answer = await new Promise((resolve, reject) => {
      const id = newId('msg');
      this.pending.set(id, { resolve, reject });
      this.post({ type: REQUEST, id, timeoutMs: this.timeoutMs, request: { contentId, data } });
    });
    if (!answer || typeof answer !== 'object' || answer.contentId !== contentId ||
        !answer.data || typeof answer.data !== 'object') {
      throw new OrvexSignerError('The signing host sent an answer that does not belong to the request.');
    }
    return answer.data;
  }

  async call(data) {
    const answer = await this.request(data);
    if (answer.result !== 'success') {
      throw new OrvexSignerError(answer.description || 'The signing host reported an error.', answer);
    }
    return answer;
  }

  /** Names of the provider's key containers. */
  async listContainers(providerName) {
    const answer = await this.call({ requestAction: 'getListContainer', providerName });
    return typeof answer.containers === 'string' && answer.containers !== ''
      ? answer.containers.split(';') : [];
  }

  /** Opens a context on a key container with its PIN; resolves with the handle to pass on. */
  async openProvider({ providerName, containerName, password = '' }) {
    const answer = await this.call({ requestAction: 'openCryptoProvider', providerName,
                                     containerName, password });
    if (typeof answer.handleProvider !== 'number') {
      throw new OrvexSignerError('The signing host returned no provider handle.', answer);
    }
    return answer.handleProvider;
  }

  async closeProvider(handle) {
    await this.call({ requestAction: 'closeCryptoProvider', handleProvider: handle });
  }

  /**
   * Base64 of the signer's DER certificate, from the container or, with
   * storageType STORAGE_STORE, from the personal store. With `handle` the
   * opened context is used and the other names are not needed.
   */
  async getCertificate({ providerName, containerName, password, storageType, handle } = {}) {
    const data = { requestAction: 'getCertificate', providerName };
    addOptional(data, { containerName, password, storageType, handleProvider: handle });
    const answer = await this.call(data);
    return answer.certificate ?? '';
  }

  /**
   * Base64 signature of `file` (a File, Blob, ArrayBuffer or typed array) or of
   * the file at `fileDataPath` on the host's machine. signatureType
   * SIGNATURE_PKCS7 gives a detached PKCS#7 message; anything else the bare
   * signature over the file's hash, big-endian (the host reverses the
   * CryptoAPI's little-endian order), as openssl and most verifiers read it.
   */
  async sign({ providerName, containerName, password, handle, signatureType = SIGNATURE_RAW,
               storageType, file, fileDataPath } = {}) {
    const data = { requestAction: 'getSignature', providerName, signatureType };
    addOptional(data, { containerName, password, storageType, handleProvider: handle });
    if (fileDataPath) {
      data.fileDataPath = fileDataPath;
    } else if (file !== undefined) {
      data.contentFile = await blobToBase64(toBlob(file));
    } else {
      throw new OrvexSignerError('Nothing to sign: give a file or a fileDataPath.');
    }
    const answer = await this.call(data);
    return answer.signature ?? '';
  }
}

function addOptional(data, members) {
  for (const [name, value] of Object.entries(members)) {
    if (value !== undefined && value !== null) data[name] = value;
  }
}
