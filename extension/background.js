// Owns the native messaging connections: one host process per page (tab and
// frame), so that a provider handle opened by one request serves the next
// ones, as the host keeps its contexts for the life of its connection.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = 'org.orvex.data_signed';
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
const DEFAULT_TIMEOUT_MS = 5 * 60 * 1000;
const MIN_TIMEOUT_MS = 1000;
const MAX_TIMEOUT_MS = 30 * 60 * 1000;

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

function clampTimeout(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return DEFAULT_TIMEOUT_MS;
  return Math.min(MAX_TIMEOUT_MS, Math.max(MIN_TIMEOUT_MS, ms));
}

// The browser's own words for why the host went away, e.g. "Specified native
// messaging host not found." or "Native host has exited.".
function disconnectReason(nativePort) {
  const text = nativePort.error?.message ?? api.runtime.lastError?.message;
  return text || 'Native host has exited.';
}

class PageSession {
  constructor(pagePort) {
    this.pagePort = pagePort;
    this.nativePort = null;
    this.pieces = new Map(); // seq -> text pieces not yet sent
    // The host answers every request exactly once and strictly in order, so
    // answers are matched to requests by position. A request whose wait timed
    // out keeps its place, and its late answer is dropped.
    this.queue = [];
    pagePort.onMessage.addListener((msg) => this.onPageMessage(msg));
    pagePort.onDisconnect.addListener(() => this.close());
  }

  send(msg) {
    try {
      this.pagePort.postMessage(msg);
    } catch (e) {
      // The page went away; its session closes through onDisconnect.
    }
  }

  onPageMessage(msg) {
    if (!msg || typeof msg !== 'object' || !Number.isInteger(msg.seq)) return;
    if (msg.kind === 'piece' && typeof msg.text === 'string') {
      const list = this.pieces.get(msg.seq) ?? [];
      list.push(msg.text);
      this.pieces.set(msg.seq, list);
    } else if (msg.kind === 'send') {
      const text = (this.pieces.get(msg.seq) ?? []).join('');
      this.pieces.delete(msg.seq);
      this.dispatch(msg.seq, text, clampTimeout(msg.timeoutMs));
    }
  }

  dispatch(seq, text, timeoutMs) {
    if (utf8Length(text) >= MAX_REQUEST_BYTES) {
      this.send({ kind: 'error', seq, message: 'The request is 64 MiB or larger, the most a ' +
                 'browser passes to the signing host.' });
      return;
    }
    let request;
    try {
      request = JSON.parse(text);
    } catch (e) {
      this.send({ kind: 'error', seq, message: 'The request is not JSON.' });
      return;
    }
    if (!request || typeof request !== 'object' || Array.isArray(request)) {
      this.send({ kind: 'error', seq, message: 'The request must be a JSON object.' });
      return;
    }
    const entry = { seq, timeoutMs, done: false, timer: null };
    try {
      const port = this.connectNative();
      port.postMessage(request);
      this.queue.push(entry);
      this.startTimers();
    } catch (e) {
      this.send({ kind: 'error', seq, message: e.message || String(e) });
    }
  }

  // Times the first request still waiting for the host. A request waiting
  // behind others is not timed yet, so a long signing does not make the
  // requests queued after it fail; once a request has timed out, the next one
  // is timed too, so a hung host fails them all in turn.
  startTimers() {
    for (const entry of this.queue) {
      if (entry.timer === null) {
        entry.timer = setTimeout(() => {
          entry.done = true;
          this.send({ kind: 'error', seq: entry.seq, message: 'The signing host sent no answer ' +
                     'within ' + Math.round(entry.timeoutMs / 1000) + ' s.' });
          this.startTimers();
        }, entry.timeoutMs);
      }
      if (!entry.done) return;
    }
  }

  connectNative() {
    if (this.nativePort) return this.nativePort;
    const port = api.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((answer) => {
      const entry = this.queue.shift();
      if (!entry) return;
      clearTimeout(entry.timer);
      if (!entry.done) this.send({ kind: 'answer', seq: entry.seq, answer });
      this.startTimers();
    });
    port.onDisconnect.addListener(() => {
      const reason = disconnectReason(port);
      if (this.nativePort === port) this.nativePort = null;
      this.failQueue(reason);
    });
    this.nativePort = port;
    return port;
  }

  failQueue(reason) {
    for (const entry of this.queue) {
      clearTimeout(entry.timer);
      if (!entry.done) this.send({ kind: 'error', seq: entry.seq, message: reason });
    }
    this.queue = [];
  }

  close() {
    this.pieces.clear();
    for (const entry of this.queue) clearTimeout(entry.timer);
    this.queue = [];
    if (this.nativePort) {
      // Closing the port ends the host's input, so it exits and releases
      // whatever provider contexts the page left open.
      this.nativePort.disconnect();
      this.nativePort = null;
    }
  }
}

api.runtime.onConnect.addListener((pagePort) => {
  const sender = pagePort.sender;
  // Only our own content scripts, running in a tab, may open a session.
  if (pagePort.name !== 'orvex-page' || !sender || sender.id !== api.runtime.id || !sender.tab) {
    pagePort.disconnect();
    return;
  }
  new PageSession(pagePort);
});
