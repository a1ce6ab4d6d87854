// A window as the client sees it (postMessage to itself, messages as events)
// and a stand-in for the extension's content script on it. The extension
// answers from a script given by the test, or relays requests to a real host
// process over native messaging frames.
import { spawn } from 'node:child_process';

export function makeWindow(origin = 'https://shop.example') {
  const target = new EventTarget();
  const win = {
    location: { origin, href: `${origin}/checkout/page.html` },
    posted: [],
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    postMessage(message, targetOrigin) {
      if (targetOrigin !== origin && targetOrigin !== '*') throw new Error(`bad origin ${targetOrigin}`);
      // As a browser does: a copy, delivered later.
      const data = structuredClone(message);
      win.posted.push(data);
      setTimeout(() => {
        const event = new Event('message');
        Object.assign(event, { data, source: win, origin });
        target.dispatchEvent(event);
      }, 0);
    },
  };
  return win;
}

/**
 * Listens on `win` like the content script. `handlers.request(msg, reply)`
 * answers a request; reply(body) posts { type: response, id, ...body },
 * progress(phase, extra) posts a progress message. Without a `status` handler
 * the status question goes unanswered (it may return a promise of the status);
 * `version` is the one the ping gives
 * (0.1.0 is the first extension, without the status question), `features`
 * what it names beside it (['contentPieces']: a file's Base64 may come ahead
 * of its request in pieces, kept in seen.pieces); with `ping: false` nothing
 * answers at all. `handlers.batch(msg, { results, reply, progress })` answers
 * a batch: results(list) posts its batch-response, reply(body) a refusal.
 */
export function fakeExtension(win, handlers = {}) {
  const seen = { requests: [], batches: [], cancels: [], pieces: [], documentPieces: [], statuses: 0 };
  const send = (body) => win.postMessage(body, win.location.origin);
  const listener = (event) => {
    const msg = event.data;
    if (event.source !== win || !msg || typeof msg !== 'object') return;
    const reply = (body) => send({ type: 'orvex-data-signed-response', id: msg.id, ...body });
    const progress = (phase, extra = {}) =>
      send({ type: 'orvex-data-signed-progress', id: msg.id, phase, ...extra });
    switch (msg.type) {
      case 'orvex-data-signed-ping':
        if (handlers.ping !== false) {
          send({ type: 'orvex-data-signed-pong', id: msg.id, version: handlers.version ?? '0.2.0',
                 ...(handlers.features ? { features: handlers.features } : {}) });
        }
        break;
      case 'orvex-data-signed-status':
        seen.statuses += 1;
        // A promise of a status answers when it settles (a background still waking).
        if (handlers.status) Promise.resolve(handlers.status()).then((status) => reply({ status }));
        break;
      case 'orvex-data-signed-cancel':
        seen.cancels.push(msg.id);
        handlers.cancel?.(msg.id, reply,
                          (results) => send({ type: 'orvex-data-signed-batch-response', id: msg.id, results }));
        break;
      case 'orvex-data-signed-content':
        seen.pieces.push(msg);
        break;
      case 'orvex-data-signed-document-piece':
        // A piece of a document whose request came first; `ack(body)` posts its acknowledgement.
        seen.documentPieces.push(msg);
        handlers.documentPiece?.(msg, (body) => send({ type: 'orvex-data-signed-document-ack', id: msg.id, ...body }));
        break;
      case 'orvex-data-signed-request':
        seen.requests.push(msg);
        handlers.request?.(msg, reply, progress);
        break;
      case 'orvex-data-signed-batch':
        seen.batches.push(msg);
        handlers.batch?.(msg, {
          reply, progress,
          results: (results) => send({ type: 'orvex-data-signed-batch-response', id: msg.id, results }),
        });
        break;
      default:
    }
  };
  win.addEventListener('message', listener);
  return { seen, stop: () => win.removeEventListener('message', listener) };
}

/**
 * Request handlers that pass each request to a real host process, one per
 * fake extension, answers matched by order as the extension does. A cancel
 * ends the host: the cancelled request gets CANCELLED, the others HOST_EXITED.
 */
export function hostRelay(hostPath, env) {
  let host = null; // { child, queue }
  const start = () => {
    const child = spawn(hostPath, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    const h = { child, queue: [] };
    let buffered = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32LE(0)) {
        const len = buffered.readUInt32LE(0);
        const answer = JSON.parse(buffered.subarray(4, 4 + len).toString('utf8'));
        buffered = buffered.subarray(4 + len);
        h.queue.shift()?.reply({ answer });
      }
    });
    child.on('exit', () => {
      if (host === h) host = null;
      for (const entry of h.queue) entry.reply({ error: 'Native host has exited.', code: 'HOST_EXITED' });
      h.queue = [];
    });
    child.stdin.on('error', () => {});
    return h;
  };
  const handlers = {
    started: 0,
    request(msg, reply, progress) {
      if (!host) {
        host = start();
        handlers.started += 1;
      }
      const body = Buffer.from(JSON.stringify(msg.request), 'utf8');
      const head = Buffer.alloc(4);
      head.writeUInt32LE(body.length, 0);
      host.queue.push({ id: msg.id, reply });
      host.child.stdin.write(Buffer.concat([head, body]), () => progress('sent'));
    },
    cancel(id, reply) {
      const h = host;
      const entry = h?.queue.find((e) => e.id === id);
      if (!entry) return;
      h.queue = h.queue.filter((e) => e !== entry);
      entry.reply({ error: 'The request was cancelled.', code: 'CANCELLED' });
      // The next request starts a new host at once.
      host = null;
      h.child.kill('SIGTERM');
    },
    stop() {
      host?.child.kill('SIGKILL');
    },
  };
  return handlers;
}
