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
  // What this content script understands beyond the first version.
  const FEATURES = Object.freeze([...C.FEATURES, 'batch', 'confirmation', 'documentPieces']);
  // A document's pieces, posted after its request, and the acknowledgement
  // that lets the page post the next ones.
  const DOCUMENT_PIECE = 'orvex-data-signed-document-piece';
  const DOCUMENT_ACK = 'orvex-data-signed-document-ack';
  const MAX_DOCUMENT_PIECE_CHARS = 4 * Math.ceil((4 * 1024 * 1024) / 3);
  const BATCH = 'orvex-data-signed-batch';
  const BATCH_RESPONSE = 'orvex-data-signed-batch-response';
  const MAX_BATCH_ITEMS = 100;
  const TOO_LARGE_TEXT = C.t('err_tooLarge');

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
  // A file's Base64 sent ahead of its request, piece by piece: each piece goes
  // on to the background as it comes, so the page's thread never holds or
  // measures the whole text. page request id -> { seq, count, chars, bad, timer }
  const uploads = new Map();
  // Provider handles this frame got from its host, and those of its hosts
  // that have ended since: a request naming one of those is refused here
  // with advice, instead of the host's "The handle is invalid".
  const liveHandles = new Set();
  const goneHandles = new Set();

  function hostEnded() {
    for (const h of liveHandles) goneHandles.add(h);
    liveHandles.clear();
  }

  function noteHandles(answer) {
    const data = answer?.data;
    if (!data || typeof data !== 'object' || typeof data.handleProvider !== 'number') return;
    if (data.requestAction === 'openCryptoProvider' && data.result === 'success') {
      liveHandles.add(data.handleProvider);
      goneHandles.delete(data.handleProvider);
    } else if (data.requestAction === 'closeCryptoProvider') {
      liveHandles.delete(data.handleProvider);
    }
  }

  function handleGone(request) {
    const h = request?.data?.handleProvider;
    return typeof h === 'number' && goneHandles.has(h) && !liveHandles.has(h);
  }

  const HANDLE_GONE = ['HANDLE_GONE', C.t('err_handleGone')];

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
    const needed = pending.size > 0 || uploads.size > 0 || hostLive;
    if (needed && keepalive === null) {
      keepalive = setInterval(() => post([{ kind: 'keepalive' }]), KEEPALIVE_MS);
    } else if (!needed && keepalive !== null) {
      clearInterval(keepalive);
      keepalive = null;
    }
  }

  function connect() {
    port = api.runtime.connect({ name: 'orvex-page' });
    port.postMessage({ kind: 'hello', token, origin: self.origin,
                       ancestor: location.ancestorOrigins?.[location.ancestorOrigins.length - 1] ?? null });
    port.onMessage.addListener((msg) => {
      if (msg?.kind === 'host') {
        hostLive = msg.live === true;
        if (!hostLive) hostEnded();
        updateKeepalive();
        return;
      }
      if (!msg || !pending.has(msg.seq)) return;
      if (msg.kind === 'ack') {
        reply(pending.get(msg.seq), { taken: msg.taken, bytesTaken: msg.bytesTaken, window: msg.window }, DOCUMENT_ACK);
        return;
      }
      if (msg.kind === 'progress') {
        const body = { phase: msg.phase, loaded: msg.loaded, total: msg.total };
        if (Number.isInteger(msg.index)) Object.assign(body, { index: msg.index, count: msg.count });
        reply(pending.get(msg.seq), body, C.PROGRESS);
        return;
      }
      const id = settle(msg.seq);
      if (msg.kind === 'answer') {
        noteHandles(msg.answer);
        reply(id, { answer: msg.answer });
      } else if (msg.kind === 'batch') reply(id, { results: msg.results }, BATCH_RESPONSE);
      else if (msg.kind === 'status') reply(id, { status: msg.status });
      else {
        const error = { error: String(msg.message), code: String(msg.code) };
        // The file content sent in pieces must come again, now that the site is allowed.
        if (msg.resendContent === true) error.resendContent = true;
        reply(id, error);
      }
    });
    port.onDisconnect.addListener(() => {
      port = null;
      hostLive = false;
      // The background stopped, and every host it ran with it.
      hostEnded();
      // The pieces sent so far went with the background.
      for (const upload of uploads.values()) upload.bad ??= 'stopped';
      for (const seq of [...pending.keys()]) {
        reply(settle(seq), { error: C.t('err_extensionStopped'),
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

  function track(id, seq = nextSeq++) {
    pending.set(seq, id);
    seqOf.set(id, seq);
    updateKeepalive();
    return seq;
  }

  function unreachable(seq) {
    reply(settle(seq), { error: C.t('err_extensionUnreachable'), code: 'EXTENSION_ERROR' });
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
    if (options.contentPieces !== undefined) {
      if (!Number.isSafeInteger(options.contentPieces) || options.contentPieces < 0) return null;
      out.contentPieces = options.contentPieces;
    }
    if (options.documentSize !== undefined) {
      if (!Number.isSafeInteger(options.documentSize) || options.documentSize < 0) return null;
      out.documentSize = options.documentSize;
    }
    if (options.fileName !== undefined) {
      if (typeof options.fileName !== 'string') return null;
      // Shown at most 80 characters long; more is never needed.
      out.fileName = options.fileName.slice(0, 1000);
    }
    return out;
  }

  function dropUpload(id) {
    const upload = uploads.get(id);
    if (!upload) return;
    clearTimeout(upload.timer);
    uploads.delete(id);
    updateKeepalive();
  }

  // One piece of a file's Base64. A bad piece spoils its upload: the rest is
  // not forwarded, the background frees what it holds, and the request that
  // names the upload is refused.
  function onPiece(msg) {
    const { id, index, text } = msg;
    if (typeof id !== 'string' && typeof id !== 'number') return;
    let upload = uploads.get(id);
    const idle = () => {
      clearTimeout(upload.timer);
      upload.timer = setTimeout(() => {
        post([{ kind: 'cancel', seq: upload.seq }]);
        dropUpload(id);
      }, C.UPLOAD_IDLE_MS);
    };
    if (!upload) {
      // A piece of an upload dropped (cancelled, spoilt, idle) or of a request already sent.
      if (index !== 0 || seqOf.has(id)) return;
      upload = { seq: nextSeq++, count: 0, chars: 0, bad: null, timer: null };
      uploads.set(id, upload);
      updateKeepalive();
      idle();
    }
    if (upload.bad) return;
    // Only a piece that brings content keeps the upload alive (empty ones would for ever).
    if (typeof text === 'string' && text.length > 0) idle();
    let bad = null;
    if (index !== upload.count) bad = 'order';
    // Only what costs nothing here, on the page's thread: the background
    // checks the text itself, before it counts it as bytes.
    else if (typeof text !== 'string' || text.length > C.MAX_PIECE_CHARS) bad = 'text';
    else if (upload.chars + text.length >= C.MAX_REQUEST_BYTES) bad = 'size';
    if (bad) {
      upload.bad = bad;
      post([{ kind: 'cancel', seq: upload.seq }]);
      return;
    }
    upload.count += 1;
    upload.chars += text.length;
    if (!post([{ kind: 'content', seq: upload.seq, index, text }])) upload.bad = 'unreachable';
  }

  const UPLOAD_ERRORS = {
    order: ['BAD_REQUEST', C.t('err_piecesOrder')],
    text: ['BAD_REQUEST', C.t('err_pieceText', C.MAX_PIECE_CHARS)],
    size: ['TOO_LARGE', TOO_LARGE_TEXT],
    unreachable: ['EXTENSION_ERROR', C.t('err_extensionUnreachable')],
    stopped: ['EXTENSION_ERROR', C.t('err_extensionStoppedSending')],
  };

  const OPTIONS_TEXT = C.t('err_options');

  /** Posts `text` to the background in pieces, then `last`; false when it cannot be reached. */
  function sendText(seq, text, last) {
    const messages = [];
    for (let i = 0; i < text.length; i += PIECE_CHARS) {
      messages.push({ kind: 'piece', seq, text: text.slice(i, i + PIECE_CHARS) });
    }
    messages.push(last);
    return post(messages);
  }

  // N signatures under one confirmation. The pieces of item k came ahead
  // under the id `${id}:${k}`.
  function forwardBatch(msg) {
    const { id } = msg;
    const activation = navigator.userActivation?.isActive === true;
    const items = Array.isArray(msg.items) ? msg.items : null;
    const ups = (items ?? []).map((_, k) => {
      const upload = uploads.get(`${id}:${k}`) ?? null;
      dropUpload(`${id}:${k}`);
      return upload;
    });
    const refuse = (code, error) => {
      for (const u of ups) if (u) post([{ kind: 'cancel', seq: u.seq }]);
      reply(id, { error, code });
    };
    if (!items || items.length < 1 || items.length > MAX_BATCH_ITEMS) {
      refuse('BAD_REQUEST', C.t('err_batchSize', MAX_BATCH_ITEMS));
      return;
    }
    const out = [];
    for (const [k, item] of items.entries()) {
      const request = item?.request;
      if (!request || typeof request !== 'object' || Array.isArray(request)) {
        refuse('BAD_REQUEST', C.t('err_batchNoRequest', k));
        return;
      }
      if (handleGone(request)) {
        refuse(...HANDLE_GONE);
        return;
      }
      const opts = pickOptions(item.options);
      if (opts === null) {
        refuse('BAD_REQUEST', OPTIONS_TEXT);
        return;
      }
      const upload = ups[k];
      if (upload && opts.contentPieces === undefined) {
        refuse('BAD_REQUEST', C.t('err_batchPiecesUnnamed', k));
        return;
      }
      if (upload?.bad) {
        refuse(...UPLOAD_ERRORS[upload.bad]);
        return;
      }
      out.push({ request, options: opts });
    }
    const options = pickOptions(msg.options);
    if (options === null) {
      refuse('BAD_REQUEST', OPTIONS_TEXT);
      return;
    }
    let text;
    try {
      text = JSON.stringify({ items: out, onError: msg.onError ?? 'stop',
                              options: options.askPin !== undefined ? { askPin: options.askPin } : {} });
    } catch (e) {
      refuse('BAD_REQUEST', C.t('err_batchNotJson', e.message));
      return;
    }
    if (C.utf8Length(text) >= C.MAX_REQUEST_BYTES) {
      refuse('TOO_LARGE', TOO_LARGE_TEXT);
      return;
    }
    const seq = track(id);
    if (!sendText(seq, text, { kind: 'batch', seq, timeoutMs: typeof msg.timeoutMs === 'number' ? msg.timeoutMs : null,
                               uploads: ups.map((u) => u?.seq ?? null), activation })) {
      unreachable(seq);
    }
  }

  function forward(id, request, timeoutMs, options) {
    // The browser's own record of the user acting in this frame, read as the
    // page asks: a page can post messages, but not make this true.
    const activation = navigator.userActivation?.isActive === true;
    // The pieces sent ahead under this id belong to this request, or to none.
    const upload = uploads.get(id) ?? null;
    dropUpload(id);
    const refuse = (code, error) => {
      if (upload) post([{ kind: 'cancel', seq: upload.seq }]);
      reply(id, { error, code });
    };
    if (!request || typeof request !== 'object' || Array.isArray(request)) {
      refuse('BAD_REQUEST', C.t('err_notObject'));
      return;
    }
    if (handleGone(request)) {
      refuse(...HANDLE_GONE);
      return;
    }
    const opts = pickOptions(options);
    if (opts === null) {
      refuse('BAD_REQUEST', OPTIONS_TEXT);
      return;
    }
    if (upload && opts.contentPieces === undefined) {
      refuse('BAD_REQUEST', C.t('err_piecesUnnamed'));
      return;
    }
    if (upload?.bad) {
      refuse(...UPLOAD_ERRORS[upload.bad]);
      return;
    }
    let text;
    try {
      text = JSON.stringify(request);
    } catch (e) {
      refuse('BAD_REQUEST', C.t('err_requestNotJson', e.message));
      return;
    }
    // Refused here too, so 64 MiB does not cross to the background only to be
    // refused there. Base64 is ASCII: its characters are its bytes. (The
    // background counts exactly, with contentFile's name and what it adds.)
    if (C.utf8Length(text) + (upload?.chars ?? 0) >= C.MAX_REQUEST_BYTES) {
      refuse('TOO_LARGE', TOO_LARGE_TEXT);
      return;
    }
    // The background checks the count of pieces against what it holds.
    const seq = track(id, upload?.seq);
    if (!sendText(seq, text, { kind: 'send', seq, timeoutMs: typeof timeoutMs === 'number' ? timeoutMs : null,
                               options: opts, activation })) {
      unreachable(seq);
    }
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
        reply(msg.id, { version: api.runtime.getManifest().version, features: FEATURES }, C.PONG);
        return;
      case C.STATUS: {
        const seq = track(msg.id);
        if (!post([{ kind: 'status', seq }])) unreachable(seq);
        return;
      }
      case C.CANCEL: {
        const upload = uploads.get(msg.id);
        if (upload) {
          // Cancelled while its file was still on the way: the pieces are freed.
          post([{ kind: 'cancel', seq: upload.seq }]);
          dropUpload(msg.id);
          return;
        }
        const seq = seqOf.get(msg.id);
        if (seq !== undefined) post([{ kind: 'cancel', seq }]);
        return;
      }
      case C.PIECE:
        onPiece(msg);
        return;
      case DOCUMENT_PIECE: {
        // Passed on at once, nothing kept: the background checks the order
        // and that the page waits for its acknowledgements.
        // A bad piece goes as none, and the background refuses the document.
        const seq = seqOf.get(msg.id);
        if (seq === undefined) return;
        const fits = typeof msg.text === 'string' && msg.text.length <= MAX_DOCUMENT_PIECE_CHARS;
        post([{ kind: 'docpiece', seq, index: Number.isSafeInteger(msg.index) ? msg.index : -1,
                text: fits ? msg.text : null }]);
        return;
      }
      case C.REQUEST:
        forward(msg.id, msg.request, msg.timeoutMs, msg.options);
        return;
      case BATCH:
        forwardBatch(msg);
        return;
      default:
    }
  });
})();
