// The demo server with the tests' own routes: /tests/ serves the self-driving
// test pages, /fixture/<name> the files a test put in world.root/fixture, and
// POST /report takes the results a page sends back.
import fs from 'node:fs';
import path from 'node:path';
import { startDemoServer } from '../../../demo/serve.mjs';
import { browserTestsDir } from './env.mjs';

const MAX_REPORT_BYTES = 16 * 1024 * 1024;

export async function startTestServer(world) {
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

  const { server, url } = await startDemoServer({
    roots: { tests: path.join(browserTestsDir, 'pages'), fixture: fixtureDir },
    extra,
  });
  return {
    url,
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
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
