#!/usr/bin/env node
// Serves the demo page and the client library on the loopback interface only:
//   node demo/serve.mjs [port]        (default 8080; 0 picks a free port)
// Paths: /client/... from client/, everything else from demo/.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
};

// Maps a URL path to a file under one of the served folders, or null. Only
// plain names are accepted, so no request reaches outside those folders.
function resolveFile(urlPath, roots) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (rel.endsWith('/')) rel += 'index.html';
  const parts = rel.split('/').filter((p) => p !== '');
  if (parts.some((p) => p === '..' || p === '.' || p.includes('\\') || p.includes('\0'))) return null;
  let root = roots.default;
  if (parts[0] && parts[0] !== 'default' && Object.hasOwn(roots, parts[0])) root = roots[parts.shift()];
  const file = path.join(root, ...parts);
  if (!file.startsWith(root + path.sep)) return null;
  return file;
}

/**
 * A request handler for the demo; `extra(req, res)` may answer a request first
 * (returning true) — the browser tests add their own routes that way.
 */
export function createDemoHandler({ roots = {}, extra } = {}) {
  const allRoots = {
    default: path.join(repoRoot, 'demo'),
    client: path.join(repoRoot, 'client'),
    ...roots,
  };
  return (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (extra && extra(req, res, url)) return;
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' }).end();
      return;
    }
    const file = resolveFile(url.pathname, allRoots);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Length': st.size,
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
      });
      if (req.method === 'HEAD') res.end();
      else fs.createReadStream(file).pipe(res);
    });
  };
}

/** Starts a server on 127.0.0.1; resolves with { server, port, url }. */
export function startDemoServer({ port = 0, ...options } = {}) {
  const server = http.createServer(createDemoHandler(options));
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const actual = server.address().port;
      resolve({ server, port: actual, url: `http://127.0.0.1:${actual}/` });
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] ?? 8080);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error('usage: serve.mjs [port]');
    process.exit(2);
  }
  startDemoServer({ port }).then(({ url }) => console.log(`Demo page: ${url}`),
                                 (e) => { console.error(e.message); process.exit(1); });
}
