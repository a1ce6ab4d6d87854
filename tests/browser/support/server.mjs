// The demo server with the tests' own routes: /tests/ serves the self-driving
// test pages, /fixture/<name> the files a test put in world.root/fixture, and
// POST /report takes the results a page sends back. The same routes are served
// over http and, with a self-signed certificate, over https.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { createDemoHandler } from '../../../demo/serve.mjs';
import { browserTestsDir, openssl } from './env.mjs';

const MAX_REPORT_BYTES = 16 * 1024 * 1024;

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

/** A self-signed certificate for any name (the browser is told to ignore certificate errors). */
function makeCertificate(dir) {
  const key = path.join(dir, 'tls-key.pem');
  const cert = path.join(dir, 'tls-cert.pem');
  const r = openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                     '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost']);
  if (r.status !== 0) throw new Error(`openssl req: ${r.stderr}`);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

/** `routes(req, res, url)`, when given, answers first: true when it took the request. */
export async function startTestServer(world, { tls = false, routes = null } = {}) {
  const fixtureDir = path.join(world.root, 'fixture');
  fs.mkdirSync(fixtureDir, { recursive: true });
  const reports = [];
  const waiters = [];

  const deliver = (report) => {
    const w = waiters.shift();
    if (w) w(report);
    else reports.push(report);
  };

  const extra = (req, res, url) => {
    if (routes?.(req, res, url)) return true;
    if (url.pathname === '/slow') {
      // A download that trickles and never ends, until the client goes away.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 30 });
      const timer = setInterval(() => res.write(Buffer.alloc(1024)), 100);
      res.on('close', () => clearInterval(timer));
      return true;
    }
    if (url.pathname === '/redirect') {
      res.writeHead(302, { Location: url.searchParams.get('to') }).end();
      return true;
    }
    if (url.pathname !== '/report') return false;
    if (req.method !== 'POST') {
      res.writeHead(405).end();
      return true;
    }
    let size = 0;
    const chunks = [];
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REPORT_BYTES) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      res.writeHead(204).end();
      try {
        deliver(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch (e) {
        deliver({ error: `the report is not JSON: ${e.message}` });
      }
    });
    return true;
  };

  const handler = createDemoHandler({
    roots: { tests: path.join(browserTestsDir, 'pages'), fixture: fixtureDir },
    extra,
  });
  const servers = [http.createServer(handler)];
  const port = await listen(servers[0]);
  let tlsPort = null;
  if (tls) {
    servers.push(https.createServer(makeCertificate(world.root), handler));
    tlsPort = await listen(servers[1]);
  }
  return {
    url: `http://127.0.0.1:${port}/`,
    port,
    tlsPort,
    fixtureDir,
    /** The next report a page posts; rejects after timeoutMs. */
    nextReport(timeoutMs) {
      if (reports.length) return Promise.resolve(reports.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const i = waiters.indexOf(done);
          if (i >= 0) waiters.splice(i, 1);
          reject(new Error(`no report from the page within ${timeoutMs} ms`));
        }, timeoutMs);
        const done = (r) => { clearTimeout(timer); resolve(r); };
        waiters.push(done);
      });
    },
    close() {
      return Promise.all(servers.map((s) => {
        s.closeAllConnections?.();
        return new Promise((resolve) => s.close(() => resolve()));
      }));
    },
  };
}
