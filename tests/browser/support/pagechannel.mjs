// Talks to the extension from inside a page or frame the way any page can:
// window.postMessage, collecting the progress messages and the final response.
// Every page also keeps a log of all the messages it saw (window.__orvexSeen),
// so a test can show that something never reached the page.

/** An init script for the browser context: logs every message a web page sees. */
export const MESSAGE_LOG_SCRIPT = `
  if (location.protocol === 'http:' || location.protocol === 'https:') {
    window.__orvexSeen = [];
    window.addEventListener('message', (e) => {
      try { window.__orvexSeen.push(JSON.stringify(e.data)); } catch { window.__orvexSeen.push(String(e.data)); }
    }, true);
  }`;

let nextId = 1;

/**
 * Posts one message of `type` (request by default) and resolves with the final
 * response plus `progress`, the phases seen before it. `frame` is a playwright
 * Page or Frame; `id` lets cancel() name the request.
 */
export function post(frame, body, { type = 'orvex-data-signed-request', id = `t-${nextId++}`,
                                    timeoutMs = 60000 } = {}) {
  return frame.evaluate(({ id, type, body, timeoutMs }) => new Promise((resolve) => {
    const progress = [];
    const timer = setTimeout(() => resolve({ noResponse: true, progress: progress.map((p) => p.phase) }),
                             timeoutMs);
    const listener = (event) => {
      const d = event.data;
      if (!d || d.id !== id) return;
      if (d.type === 'orvex-data-signed-progress') {
        progress.push(d);
        return;
      }
      if (d.type !== 'orvex-data-signed-response' && d.type !== 'orvex-data-signed-pong') return;
      window.removeEventListener('message', listener);
      clearTimeout(timer);
      resolve({ ...d, progress: progress.map((p) => p.phase), progressMessages: progress });
    };
    window.addEventListener('message', listener);
    window.postMessage({ type, id, ...body }, self.origin === 'null' ? '*' : self.origin);
  }), { id, type, body, timeoutMs });
}

export function cancel(frame, id) {
  return frame.evaluate((id) => window.postMessage({ type: 'orvex-data-signed-cancel', id },
                                                   self.origin === 'null' ? '*' : self.origin), id);
}

export function status(frame) {
  return post(frame, {}, { type: 'orvex-data-signed-status' });
}

/** Resolves with the page-visible messages logged so far, as JSON texts. */
export function seenMessages(frame) {
  return frame.evaluate(() => window.__orvexSeen ?? []);
}

let nextContentId = 1;

/** A request of `requestAction` with these data members. */
export function request(requestAction, data = {}, extra = {}) {
  return { request: { contentId: `c-${nextContentId++}`, data: { requestAction, ...data } }, ...extra };
}
