// Relays signing requests between the page (window.postMessage) and the
// background, which owns the connection to the native host.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;

  const REQUEST = 'orvex-data-signed-request';
  const RESPONSE = 'orvex-data-signed-response';
  const PING = 'orvex-data-signed-ping';
  const PONG = 'orvex-data-signed-pong';

  // Chromium refuses to hand the host a message of 64 MiB or more; refusing
  // here gives the page a clear answer instead of a dropped connection.
  const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
  // Extension messaging has its own size limit, and JSON-escaping the request
  // text can double it, so the text crosses to the background in pieces.
  const PIECE_CHARS = 4 * 1024 * 1024;

  let port = null;
  let nextSeq = 1;
  const pending = new Map(); // seq -> page request id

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

  function reply(id, body) {
    // Opaque origins (file:, sandboxed frames) only accept "*"; the message
    // never leaves this window either way.
    const target = window.location.origin === 'null' ? '*' : window.location.origin;
    window.postMessage({ type: RESPONSE, id, ...body }, target);
  }

  function failAll(message) {
    for (const id of pending.values()) reply(id, { error: message });
    pending.clear();
  }

  function connect() {
    port = api.runtime.connect({ name: 'orvex-page' });
    port.onMessage.addListener((msg) => {
      const id = pending.get(msg.seq);
      if (id === undefined) return;
      pending.delete(msg.seq);
      if (msg.kind === 'answer') reply(id, { answer: msg.answer });
      else reply(id, { error: String(msg.message) });
    });
    port.onDisconnect.addListener(() => {
      port = null;
      failAll('The signing extension stopped while the request was pending.');
    });
  }

  function forward(id, request, timeoutMs) {
    let text;
    try {
      text = JSON.stringify(request);
    } catch (e) {
      reply(id, { error: 'The request cannot be serialized as JSON: ' + e.message });
      return;
    }
    if (utf8Length(text) >= MAX_REQUEST_BYTES) {
      reply(id, { error: 'The request is 64 MiB or larger, the most a browser passes to the ' +
                         'signing host; sign a smaller file or pass it by fileDataPath.' });
      return;
    }
    if (!port) connect();
    const seq = nextSeq++;
    pending.set(seq, id);
    try {
      for (let i = 0; i < text.length; i += PIECE_CHARS) {
        port.postMessage({ kind: 'piece', seq, text: text.slice(i, i + PIECE_CHARS) });
      }
      port.postMessage({ kind: 'send', seq, timeoutMs });
    } catch (e) {
      pending.delete(seq);
      reply(id, { error: 'The signing extension is not reachable: ' + e.message });
    }
  }

  window.addEventListener('message', (event) => {
    // Only this frame's own page may talk to the host through this relay:
    // other frames and windows have their own content script and port.
    if (event.source !== window || event.origin !== window.location.origin) return;
    const msg = event.data;
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === PING) {
      reply(msg.id, { type: PONG, version: api.runtime.getManifest().version });
      return;
    }
    if (msg.type !== REQUEST) return;
    const req = msg.request;
    if (!req || typeof req !== 'object' || Array.isArray(req)) {
      reply(msg.id, { error: 'The request must be a JSON object.' });
      return;
    }
    forward(msg.id, req, msg.timeoutMs);
  });
})();
