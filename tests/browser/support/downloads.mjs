// Server routes and hosts for the tests of the extension's downloads and of
// how it matches the host's answers: responses that never end (fast or
// trickling), one that announces more than it may, a file behind a cookie,
// a foreign statement that must never be fetched, and a fake host that
// answers out of order.
import fs from 'node:fs';
import path from 'node:path';

const CHUNK = Buffer.alloc(1 << 20, 0x41);

/**
 * Routes for startTestServer({ routes }). `seen` tells what the browser did:
 * `requests` (path and host of every request to these routes), `open` (the
 * responses still being written, by route), `most` (the most open at once)
 * and `closed` (responses the browser went away from).
 */
export function downloadRoutes() {
  const seen = { requests: [], open: new Map(), most: new Map(), closed: [] };
  const opened = (name, res) => {
    seen.open.set(name, (seen.open.get(name) ?? 0) + 1);
    seen.most.set(name, Math.max(seen.most.get(name) ?? 0, seen.open.get(name)));
    res.on('close', () => {
      seen.open.set(name, seen.open.get(name) - 1);
      seen.closed.push(name);
    });
  };
  const routes = (req, res, url) => {
    const name = url.pathname;
    if (!name.startsWith('/dl/')) return false;
    seen.requests.push({ path: name + url.search, host: req.headers.host, cookie: req.headers.cookie ?? '' });
    if (name === '/dl/endless') {
      // As fast as the browser takes it, with no length announced.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      opened(name, res);
      const pump = () => {
        while (!res.destroyed && res.write(CHUNK)) { /* until the socket is full */ }
      };
      res.on('drain', pump);
      pump();
      return true;
    }
    if (name === '/dl/trickle') {
      // A kilobyte a tenth of a second, for ever.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      opened(name, res);
      const timer = setInterval(() => res.write(CHUNK.subarray(0, 1024)), 100);
      res.write(CHUNK.subarray(0, 1024));
      res.on('close', () => clearInterval(timer));
      return true;
    }
    if (name === '/dl/declared') {
      // Announces a terabyte and sends it slowly.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 2 ** 40 });
      opened(name, res);
      const timer = setInterval(() => res.write(CHUNK.subarray(0, 1024)), 100);
      res.on('close', () => clearInterval(timer));
      return true;
    }
    if (name === '/dl/private') {
      // The page's own file, for its own session only.
      const session = /(?:^|;\s*)session=([^;]+)/.exec(req.headers.cookie ?? '')?.[1];
      if (!session) {
        res.writeHead(403).end('no session');
        return true;
      }
      res.writeHead(200, { 'Content-Type': 'text/plain' }).end(`document of session=${session}\n`);
      return true;
    }
    if (name === '/dl/statement') {
      // What another origin says for whoever holds its cookie.
      res.writeHead(200, { 'Content-Type': 'text/plain' })
        .end(`statement for ${req.headers.cookie ?? 'nobody'}\n`);
      return true;
    }
    return false;
  };
  return { routes, seen };
}

/**
 * A host that takes requests two at a time and answers them in reverse order,
 * each with its own contentId and its `tag` as the description: what a host
 * may do, since nothing in the wire format promises order.
 */
export function writeReversingHost(world) {
  const file = path.join(world.root, 'reversing-host.mjs');
  fs.writeFileSync(file, `#!${process.execPath}
let input = Buffer.alloc(0);
const held = [];
const send = (answer) => {
  const body = Buffer.from(JSON.stringify(answer), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  process.stdout.write(Buffer.concat([head, body]));
};
process.stdin.on('data', (chunk) => {
  input = Buffer.concat([input, chunk]);
  while (input.length >= 4 && input.length >= 4 + input.readUInt32LE(0)) {
    const length = input.readUInt32LE(0);
    held.push(JSON.parse(input.subarray(4, 4 + length).toString('utf8')));
    input = input.subarray(4 + length);
    if (held.length < 2) continue;
    for (const r of held.reverse()) {
      send({ contentId: r.contentId, data: { ...r.data, result: 'success', description: String(r.data.tag) } });
    }
    held.length = 0;
  }
});
process.stdin.on('end', () => process.exit(0));
`, { mode: 0o755 });
  return file;
}

/** Our downloads (whole or partial) in `dir`. */
export function ourDownloads(dir) {
  try {
    return fs.readdirSync(dir).filter((n) => n.startsWith('orvex-data-signed-'));
  } catch {
    return [];
  }
}
