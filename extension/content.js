// Relays the page's messages (window.postMessage) to the background, which
// decides whether the page's origin may reach the native host at all.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const C = globalThis.OrvexCommon;

  // Extension messaging has its own size limit, and JSON-escaping the request
  // text can double it, so the text crosses to the background in pieces.
  const PIECE_CHARS = 4 * 1024 * 1024;
  // An idle background is stopped after about 30 s, and with it every port:
  // the host would exit and the page's provider handles with it. While a
  // request is pending (waiting for the user, a download, the host) or this
  // frame's host runs, a message now and then keeps the background running.
  const KEEPALIVE_MS = 20 * 1000;

  // Tells this document's life from the next one's: a grant for "this page"
  // and a denial both end when the top document is replaced.
  // (randomUUID exists only in secure contexts, and plain http pages must get an answer too.)
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                           (b) => b.toString(16).padStart(2, '0')).join('');
  const isTop = window === window.top;

  let port = null;
  let nextSeq = 1;
  let keepalive = null;
  let hostLive = false;
  const pending = new Map(); // seq -> page request id
  const seqOf = new Map(); // page request id -> seq

  function reply(id, body, type = C.RESPONSE) {
    // Opaque origins (sandboxed frames) only accept "*"; the message never
    // leaves this window either way.
    const target = self.origin === 'null' ? '*' : self.origin;
    window.postMessage({ type, id, ...body }, target);
  }

  function settle(seq) {
    const id = pending.get(seq);
    pending.delete(seq);
    if (seqOf.get(id) === seq) seqOf.delete(id);
    updateKeepalive();
    return id;
  }

  function updateKeepalive() {
    const needed = pending.size > 0 || hostLive;
    if (needed && keepalive === null) {
      keepalive = setInterval(() => post([{ kind: 'keepalive' }]), KEEPALIVE_MS);
    } else if (!needed && keepalive !== null) {
      clearInterval(keepalive);
      keepalive = null;
    }
  }

  function connect() {
    port = api.runtime.connect({ name: 'orvex-page' });
    port.postMessage({ kind: 'hello', token, top: isTop, origin: self.origin,
                       ancestor: location.ancestorOrigins?.[location.ancestorOrigins.length - 1] ?? null });
    port.onMessage.addListener((msg) => {
      if (msg?.kind === 'host') {
        hostLive = msg.live === true;
        updateKeepalive();
        return;
      }
      if (!msg || !pending.has(msg.seq)) return;
      if (msg.kind === 'progress') {
        reply(pending.get(msg.seq), { phase: msg.phase, loaded: msg.loaded, total: msg.total },
              C.PROGRESS);
        return;
      }
      const id = settle(msg.seq);
      if (msg.kind === 'answer') reply(id, { answer: msg.answer });
      else if (msg.kind === 'status') reply(id, { status: msg.status });
      else reply(id, { error: String(msg.message), code: String(msg.code) });
    });
    port.onDisconnect.addListener(() => {
      port = null;
      hostLive = false;
      for (const seq of [...pending.keys()]) {
        reply(settle(seq), { error: 'The signing extension stopped while the request was pending.',
                             code: 'EXTENSION_ERROR' });
      }
    });
  }

  // Posts to the background; resolves false when it cannot be reached.
  function post(messages) {
    try {
      if (!port) connect();
      for (const m of messages) port.postMessage(m);
      return true;
    } catch (e) {
      return false;
    }
  }

  function track(id) {
    const seq = nextSeq++;
    pending.set(seq, id);
    seqOf.set(id, seq);
    updateKeepalive();
    return seq;
  }

  function unreachable(seq) {
    reply(settle(seq), { error: 'The signing extension is not reachable.', code: 'EXTENSION_ERROR' });
  }

  // Only what the extension understands crosses, as plain values.
  function pickOptions(options) {
    if (options === undefined || options === null) return {};
    if (typeof options !== 'object' || Array.isArray(options)) return null;
    const out = {};
    if (options.fileUrl !== undefined) {
      if (typeof options.fileUrl !== 'string') return null;
      out.fileUrl = options.fileUrl;
    }
    if (options.askPin !== undefined) {
      if (typeof options.askPin !== 'boolean') return null;
      out.askPin = options.askPin;
    }
    return out;
  }

  function forward(id, request, timeoutMs, options) {
    if (!request || typeof request !== 'object' || Array.isArray(request)) {
      reply(id, { error: 'The request must be a JSON object.', code: 'BAD_REQUEST' });
      return;
    }
    const opts = pickOptions(options);
    if (opts === null) {
      reply(id, { error: 'The request options must be an object with fileUrl (text) and askPin ' +
                         '(true or false).', code: 'BAD_REQUEST' });
      return;
    }
    let text;
    try {
      text = JSON.stringify(request);
    } catch (e) {
      reply(id, { error: 'The request cannot be serialized as JSON: ' + e.message, code: 'BAD_REQUEST' });
      return;
    }
    // Refused here too, so 64 MiB does not cross to the background only to be refused there.
    if (C.utf8Length(text) >= C.MAX_REQUEST_BYTES) {
      reply(id, { error: 'The request is 64 MiB or larger, the most a browser passes to the ' +
                         'signing host; sign a large file by its URL (fileUrl).', code: 'TOO_LARGE' });
      return;
    }
    const seq = track(id);
    const messages = [];
    for (let i = 0; i < text.length; i += PIECE_CHARS) {
      messages.push({ kind: 'piece', seq, text: text.slice(i, i + PIECE_CHARS) });
    }
    messages.push({ kind: 'send', seq, timeoutMs: typeof timeoutMs === 'number' ? timeoutMs : null,
                    options: opts });
    if (!post(messages)) unreachable(seq);
  }

  // The top frame tells a frame's background session which page it belongs to.
  api.runtime.onMessage.addListener((msg, sender, sendResponse) => {
    if (msg?.kind !== 'orvex-top' || !isTop) return undefined;
    sendResponse({ origin: self.origin, token });
    return undefined;
  });

  window.addEventListener('message', (event) => {
    // Only this frame's own page may talk to the host through this relay:
    // other frames and windows have their own content script and port.
    if (event.source !== window || event.origin !== self.origin) return;
    const msg = event.data;
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case C.PING:
        reply(msg.id, { version: api.runtime.getManifest().version }, C.PONG);
        return;
      case C.STATUS: {
        const seq = track(msg.id);
        if (!post([{ kind: 'status', seq }])) unreachable(seq);
        return;
      }
      case C.CANCEL: {
        const seq = seqOf.get(msg.id);
        if (seq !== undefined) post([{ kind: 'cancel', seq }]);
        return;
      }
      case C.REQUEST:
        forward(msg.id, msg.request, msg.timeoutMs, msg.options);
        return;
      default:
    }
  });
})();
