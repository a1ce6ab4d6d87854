#!/usr/bin/env node
// An RFC 3161 time-stamping authority over HTTP on 127.0.0.1, for tests: it
// signs with `openssl ts -reply` and can answer in the ways a TSA goes wrong.
//
//   node tsa-server.mjs DIR [--log FILE] [--lifetime SECONDS]
//
// DIR holds the TSA of make-tsa.sh (made there first if it is not). The server
// listens on a free port and prints it alone on a line on stdout; nothing else
// goes there. It stops by itself after --lifetime seconds (600 by default).
// See README.md for the modes, the control endpoint and the log.
import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const MAX_QUERY = 64 * 1024;
const TEN_MIB = 10 * 1024 * 1024;

function usage(message) {
  process.stderr.write(`tsa-server: ${message}\n` +
    'usage: node tsa-server.mjs DIR [--log FILE] [--lifetime SECONDS]\n');
  process.exit(2);
}

const args = process.argv.slice(2);
let dir = null;
let logFile = null;
let lifetime = 600;
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--log') logFile = args[++i];
  else if (args[i] === '--lifetime') lifetime = Number(args[++i]);
  else if (dir === null && !args[i].startsWith('--')) dir = args[i];
  else usage(`unknown argument ${args[i]}`);
}
if (!dir) usage('no TSA folder');
if (!(lifetime > 0)) usage('--lifetime wants a number of seconds');
dir = path.resolve(dir);
if (!existsSync(path.join(dir, 'ts.cnf'))) {
  await new Promise((resolve) => {
    execFile('bash', [path.join(here, 'make-tsa.sh'), dir], (err, _out, errText) => {
      if (err) {
        process.stderr.write(errText);
        process.exit(1);
      }
      resolve();
    });
  });
}
const opensslEnv = { ...process.env, OPENSSL_CONF: path.join(dir, 'openssl.cnf') };

// --- DER, as far as a TimeStampReq needs it ---------------------------------

// One TLV at off: tag byte, where its content starts and where it ends.
function tlv(buf, off) {
  if (off + 2 > buf.length) throw new Error('cut DER header');
  const tag = buf[off];
  let len = buf[off + 1];
  let start = off + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n < 1 || n > 4 || start + n > buf.length) throw new Error('bad DER length');
    len = 0;
    for (let i = 0; i < n; ++i) len = len * 256 + buf[start + i];
    start += n;
  }
  const end = start + len;
  if (end > buf.length) throw new Error('cut DER content');
  return { tag, start, end, bytes: buf.subarray(off, end), content: buf.subarray(start, end) };
}

function children(buf) {
  const out = [];
  for (let off = 0; off < buf.length;) {
    const t = tlv(buf, off);
    out.push(t);
    off = t.end;
  }
  return out;
}

function der(tag, content) {
  const n = content.length;
  let head;
  if (n < 0x80) head = Buffer.from([tag, n]);
  else if (n < 0x100) head = Buffer.from([tag, 0x81, n]);
  else if (n < 0x10000) head = Buffer.from([tag, 0x82, n >> 8, n & 0xff]);
  else head = Buffer.from([tag, 0x83, n >> 16, (n >> 8) & 0xff, n & 0xff]);
  return Buffer.concat([head, content]);
}

function oidText(content) {
  const parts = [];
  let v = 0;
  for (const b of content) {
    v = v * 128 + (b & 0x7f);
    if (!(b & 0x80)) {
      if (parts.length === 0) parts.push(v < 80 ? Math.floor(v / 40) : 2, v < 80 ? v % 40 : v - 80);
      else parts.push(v);
      v = 0;
    }
  }
  return parts.join('.');
}

// An INTEGER's bytes as hex without the leading zero bytes DER puts before a
// high bit, as `openssl ts -text` shows a nonce.
function positive(content) {
  let i = 0;
  while (i + 1 < content.length && content[i] === 0) ++i;
  return content.subarray(i).toString('hex');
}

// The names `openssl ts -query` takes for these digests.
const DIGESTS = {
  '1.3.14.3.2.26': 'sha1',
  '2.16.840.1.101.3.4.2.1': 'sha256',
  '2.16.840.1.101.3.4.2.2': 'sha384',
  '2.16.840.1.101.3.4.2.3': 'sha512',
  '1.2.643.2.2.9': 'md_gost94',
  '1.2.643.7.1.1.2.2': 'md_gost12_256',
  '1.2.643.7.1.1.2.3': 'md_gost12_512',
};

// TimeStampReq ::= SEQUENCE { version, messageImprint, reqPolicy OPTIONAL,
// nonce OPTIONAL, certReq BOOLEAN DEFAULT FALSE, extensions [0] OPTIONAL }
function parseQuery(buf) {
  const top = tlv(buf, 0);
  if (top.tag !== 0x30 || top.end !== buf.length) throw new Error('not one DER SEQUENCE');
  const items = children(top.content);
  if (items.length < 2 || items[0].tag !== 0x02 || items[1].tag !== 0x30) {
    throw new Error('no version and messageImprint');
  }
  const [alg, hashed] = children(items[1].content);
  if (!alg || alg.tag !== 0x30 || !hashed || hashed.tag !== 0x04) throw new Error('bad messageImprint');
  const oid = children(alg.content)[0];
  if (!oid || oid.tag !== 0x06) throw new Error('bad hashAlgorithm');
  const q = { items, version: items[0].content.readUIntBE(0, Math.min(items[0].content.length, 6)),
              hashOid: oidText(oid.content), imprint: hashed.content.toString('hex'),
              policy: null, nonce: null, certReq: false, extensions: false };
  q.hashAlgorithm = DIGESTS[q.hashOid] ?? q.hashOid;
  for (const it of items.slice(2)) {
    if (it.tag === 0x06) q.policy = oidText(it.content);
    else if (it.tag === 0x02) q.nonce = positive(it.content);
    else if (it.tag === 0x01) q.certReq = it.content.length === 1 && it.content[0] !== 0;
    else if (it.tag === 0xa0) q.extensions = true;
  }
  return q;
}

// The query again with some of its fields replaced; a TSA signing it signs a
// token that differs from the asked one in just that field.
function rewriteQuery(q, change) {
  const out = [];
  let sawNonce = false;
  for (const it of q.items) {
    if (it === q.items[1] && change.imprint) {
      const [alg, hashed] = children(it.content);
      const other = Buffer.from(hashed.content);
      other[other.length - 1] ^= 0x01;
      out.push(der(0x30, Buffer.concat([alg.bytes, der(0x04, other)])));
    } else if (it.tag === 0x02 && it !== q.items[0] && change.nonce) {
      sawNonce = true;
      const other = Buffer.from(it.content);
      other[other.length - 1] ^= 0x01;  // the sign bit stays: still a positive INTEGER
      out.push(der(0x02, other));
    } else if (it.tag === 0x01 && change.noCert) {
      // certReq FALSE is its DEFAULT, so DER leaves it out
    } else {
      if (change.nonce && !sawNonce && (it.tag === 0x01 || it.tag === 0xa0)) {
        sawNonce = true;
        out.push(der(0x02, Buffer.from('0badc0de', 'hex')));
      }
      out.push(it.bytes);
    }
  }
  if (change.nonce && !sawNonce) out.push(der(0x02, Buffer.from('0badc0de', 'hex')));
  return der(0x30, Buffer.concat(out));
}

// TimeStampResp with a PKIStatusInfo and no token: status, a text, and
// failInfo badRequest (bit 2), which is what a TSA says to a query it refuses.
function refusal(status) {
  const info = Buffer.concat([der(0x02, Buffer.from([status])),
    der(0x30, der(0x0c, Buffer.from('refused by the test TSA'))), Buffer.from([0x03, 0x02, 0x05, 0x20])]);
  return der(0x30, der(0x30, info));
}

// --- Signing ----------------------------------------------------------------

// One `openssl ts -reply` at a time: the signers' serial files are shared.
let signing = Promise.resolve();
function sign(query, signer) {
  const run = () => new Promise((resolve, reject) => {
    const work = mkdtempSync(path.join(tmpdir(), 'tsa-'));
    const queryFile = path.join(work, 'query.tsq');
    const replyFile = path.join(work, 'reply.tsr');
    writeFileSync(queryFile, query);
    execFile('openssl', ['ts', '-reply', '-queryfile', queryFile, '-config', path.join(dir, 'ts.cnf'),
      '-section', signer, '-out', replyFile], { env: opensslEnv }, (err, _out, errText) => {
      try {
        if (err || !existsSync(replyFile)) reject(new Error(`openssl ts -reply: ${errText.trim()}`));
        else resolve(readFileSync(replyFile));
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    });
  });
  const result = signing.then(run);
  signing = result.catch(() => {});
  return result;
}

const GOST_DIGESTS = new Set(['md_gost94', 'md_gost12_256', 'md_gost12_512']);

// --- HTTP -------------------------------------------------------------------

const MODES = new Set(['ok', 'rejected', 'late', 'oversized', 'oversizedChunked', 'otherImprint',
  'otherNonce', 'garbage', 'http500', 'wrongContentType', 'noCert', 'slowDrip']);
let defaultMode = { mode: 'ok', arg: null };
const log = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parseMode(parts) {
  if (!MODES.has(parts[0])) return null;
  if (parts.length > 2) return null;
  return { mode: parts[0], arg: parts.length === 2 ? Number(parts[1]) : null };
}

function answer(res, status, type, body, extra = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': body.length, ...extra });
  res.end(body);
}

function note(entry) {
  log.push(entry);
  if (logFile) appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

async function timestamp(req, res, body, url, chosen) {
  const entry = { n: log.length + 1, time: new Date().toISOString(), path: url.pathname,
                  mode: chosen.mode, arg: chosen.arg, contentType: req.headers['content-type'] ?? null,
                  bytes: body.length };
  let q = null;
  try {
    q = parseQuery(body);
    Object.assign(entry, { version: q.version, hashAlgorithm: q.hashAlgorithm, hashOid: q.hashOid,
                           imprint: q.imprint, nonce: q.nonce, certReq: q.certReq, policy: q.policy,
                           extensions: q.extensions });
  } catch (e) {
    entry.error = `query: ${e.message}`;
  }
  note(entry);
  if (entry.contentType !== 'application/timestamp-query') {
    return answer(res, 415, 'text/plain', Buffer.from('application/timestamp-query expected\n'));
  }
  const { mode, arg } = chosen;
  if (mode === 'http500') return answer(res, 500, 'text/plain', Buffer.from('test TSA: internal error\n'));
  if (mode === 'rejected') return answer(res, 200, 'application/timestamp-reply', refusal(arg ?? 2));
  if (mode === 'garbage') {
    return answer(res, 200, 'application/timestamp-reply', Buffer.from('this is not a time-stamp reply\n'));
  }
  if (!q) return answer(res, 400, 'text/plain', Buffer.from(`${entry.error}\n`));

  const signer = url.searchParams.get('signer') ?? (GOST_DIGESTS.has(q.hashAlgorithm) ? 'gost' : 'rsa');
  if (signer !== 'rsa' && signer !== 'gost') return answer(res, 400, 'text/plain', Buffer.from('signer?\n'));
  const change = { imprint: mode === 'otherImprint', nonce: mode === 'otherNonce', noCert: mode === 'noCert' };
  let reply;
  try {
    reply = await sign(change.imprint || change.nonce || change.noCert ? rewriteQuery(q, change) : body, signer);
  } catch (e) {
    process.stderr.write(`tsa-server: ${e.message}\n`);
    return answer(res, 500, 'text/plain', Buffer.from('test TSA: signing failed\n'));
  }
  const type = 'application/timestamp-reply';
  if (mode === 'late') {
    await sleep((arg ?? 15) * 1000);
    if (!res.destroyed) answer(res, 200, type, reply);
  } else if (mode === 'wrongContentType') {
    answer(res, 200, 'text/html', reply);
  } else if (mode === 'oversized' || mode === 'oversizedChunked') {
    // A valid reply padded past the bound: only a bound on the size refuses it,
    // since a DER reader stops after the first object.
    const size = Math.max(arg ?? TEN_MIB + 1, reply.length);
    const whole = Buffer.concat([reply, Buffer.alloc(size - reply.length)]);
    if (mode === 'oversized') answer(res, 200, type, whole);
    else {
      res.writeHead(200, { 'Content-Type': type });
      for (let off = 0; off < whole.length && !res.destroyed; off += 64 * 1024) {
        if (!res.write(whole.subarray(off, off + 64 * 1024))) {
          await new Promise((resolve) => {
            const done = () => {
              res.off('drain', done);
              res.off('close', done);
              resolve();
            };
            res.on('drain', done);
            res.on('close', done);
          });
        }
      }
      res.end();
    }
  } else if (mode === 'slowDrip') {
    // The reply in small pieces, one every 250 ms, the last ARG seconds after
    // the first: every read gets bytes soon, only a bound on the whole
    // exchange stops it.
    const ticks = Math.max(1, Math.round(((arg ?? 30) * 1000) / 250));
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': reply.length });
    for (let i = 0; i <= ticks && !res.destroyed; ++i) {
      if (i > 0) await sleep(250);
      const from = Math.floor((i * reply.length) / (ticks + 1));
      res.write(reply.subarray(from, Math.floor(((i + 1) * reply.length) / (ticks + 1))));
    }
    res.end();
  } else {
    answer(res, 200, type, reply);
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const parts = url.pathname.split('/').filter((p) => p !== '');
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= MAX_QUERY) chunks.push(c);
  });
  req.on('end', () => {
    if (req.method === 'GET' && url.pathname === '/log') {
      return answer(res, 200, 'application/json', Buffer.from(`${JSON.stringify(log)}\n`));
    }
    if (req.method === 'POST' && parts[0] === 'control') {
      const chosen = parseMode(parts.slice(1));
      if (!chosen) return answer(res, 404, 'text/plain', Buffer.from('unknown mode\n'));
      defaultMode = chosen;
      return answer(res, 200, 'text/plain', Buffer.from(`${chosen.mode}\n`));
    }
    const chosen = parts.length === 0 ? defaultMode : parseMode(parts);
    if (!chosen) return answer(res, 404, 'text/plain', Buffer.from('unknown mode\n'));
    if (req.method !== 'POST') return answer(res, 405, 'text/plain', Buffer.from('POST expected\n'), { Allow: 'POST' });
    if (size > MAX_QUERY) return answer(res, 413, 'text/plain', Buffer.from('query too large\n'));
    timestamp(req, res, Buffer.concat(chunks), url, chosen).catch((e) => {
      process.stderr.write(`tsa-server: ${e.stack}\n`);
      if (!res.headersSent) answer(res, 500, 'text/plain', Buffer.from('test TSA: failed\n'));
      else res.destroy();
    });
  });
});
// A client that gives up on a late or dripping answer is no error of ours.
server.on('clientError', (_e, socket) => socket.destroy());
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
setTimeout(() => process.exit(0), lifetime * 1000);
