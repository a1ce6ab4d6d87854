// The page-side client against a stand-in extension on window.postMessage:
// its error codes, that no PIN reaches an error, cancellation, progress, the
// size refusal and status(). Where a real host is built (ctest sets
// ORVEX_HOST_PATH), the host's own answers give the codes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  OrvexSigner, OrvexSignerError, ErrorCode, VERSION, SIGNATURE_PKCS7, classifyHostDescription,
} from '../../client/orvex-signer.js';
import { fakeExtension, hostRelay, makeWindow } from './support/fake-extension.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const PROVIDER_2012 = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';
const PIN = 'Secret-PIN-7731';
// The start of a CMS message of signed data, as the host's PKCS#7 and CAdES forms give it.
const CMS = Buffer.from('300f06092a864886f70d010702a0020500', 'hex').toString('base64');

// A signer on a fresh window with a fake extension; `handlers` script it.
function setup(handlers, signerOptions = {}) {
  const win = makeWindow();
  const ext = fakeExtension(win, handlers);
  const signer = new OrvexSigner({ window: win, extensionTimeoutMs: 300, useWorker: false,
                                   ...signerOptions });
  return { win, ext, signer, done: () => { signer.dispose(); ext.stop(); } };
}

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('the call resolved');
}

// Answers every request with `data` merged over the request's own data, the way the host echoes.
const answering = (data) => ({
  request: (msg, reply) => reply({ answer: { contentId: msg.request.contentId,
                                             data: { ...msg.request.data, ...data } } }),
});

test('each kind of failure gets its code, the host\'s number and the text as it came', async (t) => {
  const hostCases = [
    ['Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.', 'WRONG_PIN', '0x8010006B'],
    ['Error 0x8010006C - The card cannot be accessed because the maximum number of PIN entry attempts has been reached.', 'PIN_BLOCKED', '0x8010006C'],
    ['Error 0x8010006F - No PIN was presented to the smart card.', 'PIN_REQUIRED', '0x8010006F'],
    ['Error 0x80090016 - Keyset does not exist', 'NO_CONTAINER', '0x80090016'],
    ['Error 0x80092004 - Cannot find object or property.', 'NO_CERTIFICATE', '0x80092004'],
    ['Error 0x80090019 - The keyset is not defined.', 'PROVIDER_MISSING', '0x80090019'],
    // Any other number; the line break the system's text ends in stays.
    ['Error 0x5 - Access is denied.\n', 'PROVIDER_ERROR', '0x5'],
    ['Error 0x80090020 - unknow error', 'PROVIDER_ERROR', '0x80090020'],
    ['Bad parameter providerName in action getListContainer', 'BAD_PARAMETER', null],
    ['Unknow request action getListContainers', 'BAD_PARAMETER', null],
    ['Error open file data', 'FILE_ERROR', null],
    ['Error read file data', 'FILE_ERROR', null],
    ['Error file data too large', 'TOO_LARGE', null],
    ['Error alloc memory for signature', 'HOST_ERROR', null],
    ['Error time-stamp authority not configured', 'TSA_NOT_CONFIGURED', null],
    ['Error time-stamp authority unreachable', 'TSA_FAILED', null],
    ['Error time-stamp token for another nonce', 'TSA_FAILED', null],
  ];
  for (const [description, code, hostCode] of hostCases) {
    await t.test(`host: ${JSON.stringify(description)}`, async () => {
      const s = setup(answering({ result: 'error', description }));
      try {
        const e = await rejection(s.signer.listContainers(PROVIDER_2012));
        assert.ok(e instanceof OrvexSignerError);
        assert.deepEqual([e.code, e.hostCode, e.message, e.description],
                         [code, hostCode, description, description]);
        assert.equal(e.answer.result, 'error');
      } finally {
        s.done();
      }
    });
  }

  // The extension's own codes pass through; without one, the browser's words are recognised.
  const extensionCases = [
    ...['CONSENT_DENIED', 'CONSENT_REVOKED', 'SITE_REFUSED', 'PATH_REFUSED', 'URL_REFUSED',
        'DOWNLOAD_FAILED', 'PIN_CANCELLED', 'SIGNING_CANCELLED', 'HANDLE_GONE', 'TOO_MANY_HOSTS', 'TOO_LARGE',
        'TIMEOUT', 'CANCELLED',
        'HOST_MISSING', 'HOST_FORBIDDEN', 'HOST_EXITED', 'BAD_REQUEST', 'EXTENSION_ERROR']
      .map((code) => [`text for ${code}`, code, code]),
    ['The extension says something new.', 'SOMETHING_NEW', 'EXTENSION_ERROR'],
    ['Specified native messaging host not found.', undefined, 'HOST_MISSING'],
    ['No such native application org.orvex.data_signed', undefined, 'HOST_MISSING'],
    ['Access to the specified native messaging host is forbidden.', undefined, 'HOST_FORBIDDEN'],
    ['Native host has exited.', undefined, 'HOST_EXITED'],
    ['Error when communicating with the native messaging host.', undefined, 'HOST_EXITED'],
    ['The signing host sent no answer within 2 s.', undefined, 'TIMEOUT'],
    ['The request is 64 MiB or larger, the most a browser passes to the signing host.', undefined, 'TOO_LARGE'],
    ['The signing extension stopped while the request was pending.', undefined, 'EXTENSION_ERROR'],
  ];
  for (const [error, sent, code] of extensionCases) {
    await t.test(`extension: ${sent ?? error}`, async () => {
      const s = setup({ request: (msg, reply) => reply({ error, code: sent }) });
      try {
        const e = await rejection(s.signer.listContainers(PROVIDER_2012));
        assert.deepEqual([e.code, e.message, e.hostCode], [code, error, null]);
        assert.equal(e.answer, undefined);
      } finally {
        s.done();
      }
    });
  }

  const otherCases = [
    { name: 'no extension', handlers: { ping: false }, call: (s) => s.listContainers(PROVIDER_2012),
      code: 'EXTENSION_MISSING' },
    { name: 'an answer to another request',
      handlers: { request: (msg, reply) => reply({ answer: { contentId: 'other', data: {} } }) },
      call: (s) => s.listContainers(PROVIDER_2012), code: 'BAD_ANSWER' },
    { name: 'success without a handle', handlers: answering({ result: 'success' }),
      call: (s) => s.openProvider({ providerName: PROVIDER_2012, containerName: 'a', password: 'x' }),
      code: 'BAD_ANSWER' },
    { name: 'nothing to sign', handlers: answering({ result: 'success' }),
      call: (s) => s.sign({ providerName: PROVIDER_2012, handle: 1 }), code: 'BAD_PARAMETER' },
    { name: 'a file of the wrong type', handlers: answering({ result: 'success' }),
      call: (s) => s.sign({ providerName: PROVIDER_2012, handle: 1, file: 'text' }), code: 'BAD_PARAMETER' },
    { name: 'a file that cannot be read', handlers: answering({ result: 'success' }),
      call: (s) => s.sign({ providerName: PROVIDER_2012, handle: 1, file: unreadableBlob(10) }), code: 'FILE_ERROR' },
  ];
  for (const c of otherCases) {
    await t.test(c.name, async () => {
      const s = setup(c.handlers);
      try {
        assert.equal((await rejection(c.call(s.signer))).code, c.code);
      } finally {
        s.done();
      }
    });
  }
});

test('every code the client produces is in the documented set', () => {
  const documented = fs.readFileSync(path.join(repoRoot, 'client', 'README.md'), 'utf8');
  const declared = fs.readFileSync(path.join(repoRoot, 'client', 'orvex-signer.d.ts'), 'utf8');
  for (const code of Object.values(ErrorCode)) {
    assert.match(documented, new RegExp('`' + code + '`'), `README.md lacks ${code}`);
    assert.match(declared, new RegExp(`'${code}'`), `orvex-signer.d.ts lacks ${code}`);
  }
  assert.equal(classifyHostDescription(undefined).code, 'HOST_ERROR');
  // "Key does not exist" is no PIN failure: the host reports a refused PIN as such.
  assert.equal(classifyHostDescription('Error 0x8009000D - Key does not exist.').code, 'PROVIDER_ERROR');
});

test('calls the types refuse are refused at run time too, before anything is sent', async (t) => {
  const file = new Uint8Array([1, 2, 3]);
  const key = { providerName: PROVIDER_2012, containerName: 'alpha' };
  const cases = [
    // The host signs any type but 'PKCS#7' as a bare signature: a typo would give the wrong kind.
    ['signatureType PKCS7', (s) => s.sign({ ...key, file, signatureType: 'PKCS7' }), 'BAD_PARAMETER', /PKCS7/],
    ['signatureType pkcs#7', (s) => s.sign({ ...key, file, signatureType: 'pkcs#7' }), 'BAD_PARAMETER'],
    ['signatureType empty', (s) => s.sign({ ...key, file, signatureType: '' }), 'BAD_PARAMETER'],
    ['signatureType CAdES', (s) => s.sign({ ...key, file, signatureType: 'CAdES' }), 'BAD_PARAMETER', /CAdES-BES/],
    ['signatureType cades-t', (s) => s.sign({ ...key, file, signatureType: 'cades-t' }), 'BAD_PARAMETER'],
    // The host refuses a digest with a form that hashes the document itself, and a digest beside a file.
    ['a digest as PKCS#7', (s) => s.sign({ ...key, digest: 'AAAA', signatureType: 'PKCS#7' }), 'BAD_PARAMETER',
      /digest is signed only as a bare signature/],
    ['a digest as CAdES-T', (s) => s.sign({ ...key, digest: 'AAAA', signatureType: 'CAdES-T' }), 'BAD_PARAMETER',
      /CAdES-T/],
    ['a digest and a file', (s) => s.sign({ ...key, file, digest: 'AAAA' }), 'BAD_PARAMETER', /not more/],
    ['a digest that is not Base64', (s) => s.sign({ ...key, digest: 'AA A' }), 'BAD_PARAMETER', /hash value/],
    ['an empty digest', (s) => s.sign({ ...key, digest: new Uint8Array(0) }), 'BAD_PARAMETER', /hash value/],
    ['a digest with a file name', (s) => s.sign({ ...key, digest: 'AAAA', fileName: 'a.pdf' }), 'BAD_PARAMETER',
      /fileName/],
    // The host takes any storage type but 'STORAGE' as the container.
    ['storageType MY', (s) => s.getCertificate({ ...key, storageType: 'MY' }), 'BAD_PARAMETER', /MY/],
    ['storageType when signing', (s) => s.sign({ ...key, file, storageType: 'STORE' }), 'BAD_PARAMETER'],
    ['a file and a URL', (s) => s.sign({ ...key, file, fileUrl: '/a.pdf' }), 'BAD_PARAMETER'],
    // Without a key named, the provider would take its default container.
    ['no key named', (s) => s.sign({ providerName: PROVIDER_2012, file }), 'BAD_PARAMETER', /handle/],
    ['a handle and a container', (s) => s.sign({ ...key, handle: 3, file }), 'BAD_PARAMETER', /not both/],
    ['a certificate of no key', (s) => s.getCertificate({ providerName: PROVIDER_2012 }), 'BAD_PARAMETER',
      /Name the key/],
    ['a path on the machine', (s) => s.sign({ ...key, fileDataPath: '/etc/passwd' }), 'PATH_REFUSED'],
    ['a path beside a file', (s) => s.sign({ ...key, file, fileDataPath: '/etc/passwd' }), 'PATH_REFUSED'],
    // Which PIN would count is not the page's guess to leave open.
    ['askPin with a password, signing', (s) => s.sign({ ...key, file, askPin: true, password: PIN }),
      'BAD_PARAMETER'],
    ['askPin with a password, opening', (s) => s.openProvider({ ...key, askPin: true, password: PIN }),
      'BAD_PARAMETER'],
    ['askPin with a password, certificate', (s) => s.getCertificate({ ...key, askPin: true, password: '' }),
      'BAD_PARAMETER'],
  ];
  for (const [name, call, code, text] of cases) {
    await t.test(name, async () => {
      const s = setup(answering({ result: 'success', signature: 'c2ln', certificate: 'Y2VydA==',
                                  handleProvider: 3 }));
      try {
        const e = await rejection(call(s.signer));
        assert.equal(e.code, code, e.message);
        if (text) assert.match(e.message, text);
        assert.ok(!e.message.includes(PIN));
        assert.equal(s.win.posted.length, 0, 'something was sent');
      } finally {
        s.done();
      }
    });
  }
  await t.test('the documented forms still go through', async () => {
    const s = setup(answering({ result: 'success', signature: CMS, certificate: 'Y2VydA==',
                                handleProvider: 3, timeStampTime: '2026-12-25T16:00:00Z' }));
    try {
      for (const signatureType of [undefined, 'RAW', 'PKCS#7', 'CAdES-BES', 'CAdES-T']) {
        assert.equal(await s.signer.sign({ ...key, file, signatureType, storageType: 'CONTAINER' }), CMS);
      }
      assert.equal(await s.signer.getCertificate({ ...key, storageType: 'STORAGE', askPin: false,
                                                    password: PIN }), 'Y2VydA==');
      assert.equal(await s.signer.openProvider({ ...key, askPin: true }), 3);
      assert.deepEqual(s.ext.seen.requests.map((m) => m.request.data.signatureType ?? null),
                       ['RAW', 'RAW', 'PKCS#7', 'CAdES-BES', 'CAdES-T', null, null]);
      assert.equal(s.ext.seen.requests[6].request.data.password, undefined);
    } finally {
      s.done();
    }
  });
});

// A Blob of the given size whose bytes cannot be read: every way of reading throws.
function unreadableBlob(size) {
  class Unreadable extends Blob {
    get size() { return size; }
    slice() { throw new Error('read attempted'); }
    arrayBuffer() { throw new Error('read attempted'); }
    stream() { throw new Error('read attempted'); }
    text() { throw new Error('read attempted'); }
  }
  return new Unreadable([]);
}

test('a file too large for the browser is refused from its size, before anything is read or sent', async () => {
  const MiB = 1024 * 1024;
  const cases = [
    // Base64 of 48 MiB is exactly 64 MiB: the request is over the limit.
    { size: 48 * MiB, code: 'TOO_LARGE' },
    { size: 200 * MiB, code: 'TOO_LARGE' },
    // Just under leaves room for the request's other members: reading starts (and fails here).
    { size: 48 * MiB - 3 * 1024, code: 'FILE_ERROR' },
  ];
  for (const c of cases) {
    const s = setup(answering({ result: 'success', signature: 'AA==' }));
    try {
      const e = await rejection(s.signer.sign({ providerName: PROVIDER_2012, handle: 1,
                                                file: unreadableBlob(c.size) }));
      assert.equal(e.code, c.code, `${c.size}: ${e.message}`);
      if (c.code === 'TOO_LARGE') assert.match(e.message, /fileUrl/);
      // Only the extension's ping goes before it: whether it takes the file in pieces decides.
      assert.deepEqual(s.win.posted.map((m) => m.type).filter((t) => !t.startsWith('orvex-data-signed-p')), [],
                       String(c.size));
      assert.equal(s.ext.seen.requests.length, 0);
    } finally {
      s.done();
    }
  }
});

test('signing a file reports reading, sending and signing in order, and sends its exact Base64', async () => {
  const content = Buffer.alloc(7 * 1024 * 1024 + 5);
  for (let i = 0; i < content.length; i++) content[i] = (i * 7919) & 0xff;
  const s = setup({
    request: (msg, reply, progress) => {
      progress('consent');
      progress('sent');
      reply({ answer: { contentId: msg.request.contentId,
                        data: { ...msg.request.data, result: 'success', signature: CMS } } });
    },
  });
  try {
    const events = [];
    const sig = await s.signer.sign({ providerName: PROVIDER_2012, handle: 7, file: new Blob([content]),
                                      signatureType: SIGNATURE_PKCS7, onProgress: (e) => events.push(e) });
    assert.equal(sig, CMS);
    const phases = events.map((e) => e.phase).filter((p, i, a) => p !== a[i - 1]);
    assert.deepEqual(phases, ['reading', 'sending', 'consent', 'signing']);
    const reading = events.filter((e) => e.phase === 'reading');
    assert.ok(reading.length >= 3, `${reading.length} reading events for 7 MiB`);
    assert.equal(reading[0].loaded, 0);
    assert.equal(reading.at(-1).loaded, content.length);
    for (let i = 1; i < reading.length; i++) {
      assert.ok(reading[i].loaded > reading[i - 1].loaded);
      assert.equal(reading[i].total, content.length);
    }
    const [sent] = s.ext.seen.requests;
    assert.equal(sent.request.data.contentFile, content.toString('base64'));
    assert.deepEqual(Object.keys(sent.request.data).sort(),
                     ['contentFile', 'handleProvider', 'providerName', 'requestAction', 'signatureType']);
  } finally {
    s.done();
  }
});

test('with an extension that takes pieces, the file\'s Base64 goes ahead in ordered pieces and the request names their count', async (t) => {
  const MiB = 1024 * 1024;
  for (const size of [0, 10, 7 * MiB + 5]) {
    await t.test(`${size} bytes`, async () => {
      const content = Buffer.alloc(size);
      for (let i = 0; i < size; i++) content[i] = (i * 7919) & 0xff;
      const s = setup({
        features: ['contentPieces'],
        request: (msg, reply, progress) => {
          progress('consent');
          progress('sent');
          reply({ answer: { contentId: msg.request.contentId,
                            data: { ...msg.request.data, result: 'success', signature: 'c2ln' } } });
        },
      });
      try {
        const events = [];
        const sig = await s.signer.sign({ providerName: PROVIDER_2012, handle: 7, file: new Blob([content]),
                                          onProgress: (e) => events.push(e) });
        assert.equal(sig, 'c2ln');
        assert.deepEqual(events.map((e) => e.phase).filter((p, i, a) => p !== a[i - 1]),
                         ['reading', 'sending', 'consent', 'signing']);
        const [sent] = s.ext.seen.requests;
        const pieces = s.ext.seen.pieces;
        assert.equal(sent.request.data.contentFile, undefined);
        assert.deepEqual(sent.options, { contentPieces: pieces.length });
        assert.equal(pieces.length, Math.ceil(size / (1.5 * MiB)));
        assert.deepEqual(pieces.map((p) => [p.id, p.index]), pieces.map((_, i) => [sent.id, i]));
        for (const p of pieces) assert.ok(p.text.length <= 2 * MiB, `a piece of ${p.text.length} characters`);
        assert.equal(pieces.map((p) => p.text).join(''), content.toString('base64'));
        // One message a piece, all before the request that names them.
        const order = s.win.posted.map((m) => m.type).filter((type) => type !== 'orvex-data-signed-ping' &&
                                                                       type !== 'orvex-data-signed-pong');
        assert.deepEqual(order.slice(0, pieces.length + 1),
                         [...pieces.map(() => 'orvex-data-signed-content'), 'orvex-data-signed-request']);
      } finally {
        s.done();
      }
    });
  }

  // Aborted while the file is read, or once it is read but before the request goes out.
  const aborts = [
    { name: 'while the file is read', when: (ev) => ev.phase === 'reading' && ev.loaded > 2 * MiB, pieces: [1, 6] },
    { name: 'as the request is about to go', when: (ev) => ev.phase === 'sending', pieces: [7, 7] },
  ];
  for (const c of aborts) {
    await t.test(`cancelled ${c.name}: the pieces sent are cancelled, no request follows`, async () => {
      const s = setup({ features: ['contentPieces'], ...answering({ result: 'success', signature: 'c2ln' }) });
      try {
        const controller = new AbortController();
        const e = await rejection(s.signer.sign({
          providerName: PROVIDER_2012, handle: 1, file: new Blob([Buffer.alloc(10 * MiB)]),
          signal: controller.signal, onProgress: (ev) => { if (c.when(ev)) controller.abort(); },
        }));
        assert.equal(e.code, 'CANCELLED');
        await new Promise((r) => setTimeout(r, 20));
        assert.equal(s.ext.seen.requests.length, 0);
        const n = s.ext.seen.pieces.length;
        assert.ok(n >= c.pieces[0] && n <= c.pieces[1], `${n} pieces`);
        assert.deepEqual(s.ext.seen.cancels, [s.ext.seen.pieces[0].id]);
      } finally {
        s.done();
      }
    });
  }
});

test('with an extension that takes documents, the request goes first and each piece only when the one a window back was acknowledged', async (t) => {
  const MiB = 1024 * 1024;
  // An extension that acknowledges each piece late, and never more than `window` ahead.
  function documentExtension({ window = 3, failAt = -1 } = {}) {
    const state = { ahead: 0, taken: 0, bytes: 0, request: null, reply: null };
    const handlers = {
      features: ['contentPieces', 'documentPieces'],
      request: (msg, reply) => {
        state.request = msg;
        state.reply = reply;
        // The first acknowledgement: the document is begun at the host.
        setTimeout(() => handlers.win.postMessage({ type: 'orvex-data-signed-document-ack', id: msg.id, taken: 0,
                                                    bytesTaken: 0, window }, handlers.win.location.origin), 5);
        if (msg.options.documentSize === 0) finish();
      },
      documentPiece: (msg, ack) => {
        const posted = handlers.seen().documentPieces.length;
        state.ahead = Math.max(state.ahead, posted - state.taken);
        if (msg.index === failAt) {
          state.reply({ answer: { contentId: state.request.request.contentId,
                                  data: { requestAction: 'appendDocumentPiece', result: 'error',
                                          description: `Error piece ${failAt} not written: document dropped` } } });
          return;
        }
        setTimeout(() => {
          state.taken += 1;
          state.bytes += Buffer.from(msg.text, 'base64').length;
          ack({ taken: state.taken, bytesTaken: state.bytes, window });
          if (state.bytes === state.request.options.documentSize) finish();
        }, 2);
      },
    };
    const finish = () => setTimeout(() => state.reply({ answer: { contentId: state.request.request.contentId,
      data: { ...state.request.request.data, result: 'success', signature: CMS } } }), 1);
    return { handlers, state };
  }
  for (const size of [0, 10, 9 * MiB + 5]) {
    await t.test(`${size} bytes`, async () => {
      const content = Buffer.alloc(size);
      for (let i = 0; i < size; i++) content[i] = (i * 7919) & 0xff;
      const ext = documentExtension();
      const s = setup(ext.handlers);
      ext.handlers.seen = () => s.ext.seen;
    ext.handlers.win = s.win;
      try {
        const sent = [];
        const sig = await s.signer.sign({ providerName: PROVIDER_2012, containerName: 'c', password: PIN,
                                          signatureType: SIGNATURE_PKCS7, file: new Blob([content]),
                                          onProgress: (e) => { if (e.phase === 'sending') sent.push(e.loaded); } });
        assert.equal(sig, CMS);
        const [request] = s.ext.seen.requests;
        assert.deepEqual(request.options, { documentSize: size });
        assert.equal(request.request.data.contentFile, undefined);
        const pieces = s.ext.seen.documentPieces;
        assert.deepEqual(pieces.map((p) => [p.id, p.index]), pieces.map((_, i) => [request.id, i]));
        assert.equal(pieces.length, Math.ceil(size / MiB));
        // Each piece is Base64 of its own, and they are the file in order.
        assert.deepEqual(Buffer.concat(pieces.map((p) => Buffer.from(p.text, 'base64'))), content);
        assert.ok(ext.state.ahead <= 3, `${ext.state.ahead} pieces posted past the acknowledged`);
        if (pieces.length > 3) assert.equal(ext.state.ahead, 3);
        assert.equal(sent.at(-1), size);
        assert.equal(s.ext.seen.pieces.length, 0);
      } finally {
        s.done();
      }
    });
  }

  await t.test('a file that cannot be read part-way: FILE_ERROR, and the extension told to drop the rest', async () => {
    class Failing extends Blob {
      slice(start, end) {
        const part = super.slice(start, end);
        if (start < 2 * MiB) return part;
        return { arrayBuffer: () => Promise.reject(new Error('the disk went away')) };
      }
    }
    const ext = documentExtension();
    ext.handlers.cancel = (id, reply) => reply({ error: 'The request was cancelled.', code: 'CANCELLED' });
    const s = setup(ext.handlers);
    ext.handlers.seen = () => s.ext.seen;
    ext.handlers.win = s.win;
    try {
      const e = await rejection(s.signer.sign({ providerName: PROVIDER_2012, containerName: 'c', password: PIN,
                                                file: new Failing([Buffer.alloc(5 * MiB)]) }));
      assert.equal(e.code, 'FILE_ERROR');
      assert.match(e.message, /the disk went away/);
      assert.deepEqual(s.ext.seen.cancels, [s.ext.seen.requests[0].id]);
      assert.equal(s.ext.seen.documentPieces.length, 2);
    } finally {
      s.done();
    }
  });

  await t.test('the host drops the document part-way: its words reach the page, nothing more is read', async () => {
    const ext = documentExtension({ failAt: 1 });
    const s = setup(ext.handlers);
    ext.handlers.seen = () => s.ext.seen;
    ext.handlers.win = s.win;
    try {
      const e = await rejection(s.signer.sign({ providerName: PROVIDER_2012, containerName: 'c', password: PIN,
                                                file: new Blob([Buffer.alloc(8 * MiB)]) }));
      assert.equal(e.description, 'Error piece 1 not written: document dropped');
      await new Promise((r) => setTimeout(r, 50));
      assert.ok(s.ext.seen.documentPieces.length <= 3, `${s.ext.seen.documentPieces.length} pieces posted`);
    } finally {
      s.done();
    }
  });
});

test('a file whose pieces came before the site was allowed goes once more, and only once', async (t) => {
  const content = Buffer.from(Array.from({ length: 2 * 1024 * 1024 + 3 }, (_, i) => (i * 31) & 0xff));
  const dropped = { error: 'The file content came before this site was allowed and was not kept; send the ' +
                           'request again.', code: 'BAD_REQUEST', resendContent: true };
  const cases = [
    // The site allowed with the first request: the second is signed.
    { name: 'allowed as the first asked', replies: [dropped], requests: 2, phases:
        ['reading', 'sending', 'consent', 'reading', 'sending', 'signing'] },
    { name: 'dropped again', replies: [dropped, dropped], requests: 2, code: 'BAD_REQUEST' },
    { name: 'refused without the mark', replies: [{ ...dropped, resendContent: undefined }], requests: 1,
      code: 'BAD_REQUEST' },
    { name: 'denied', replies: [{ error: 'The user did not allow it.', code: 'CONSENT_DENIED' }], requests: 1,
      code: 'CONSENT_DENIED' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let n = 0;
      const s = setup({
        features: ['contentPieces'],
        request: (msg, reply, progress) => {
          const refusal = c.replies[n++];
          if (n === 1) progress('consent');
          if (refusal) {
            reply(refusal);
            return;
          }
          progress('sent');
          reply({ answer: { contentId: msg.request.contentId,
                            data: { ...msg.request.data, result: 'success', signature: 'c2ln' } } });
        },
      });
      try {
        const events = [];
        const call = s.signer.sign({ providerName: PROVIDER_2012, handle: 3, file: new Blob([content]),
                                     onProgress: (e) => events.push(e.phase) });
        if (c.code) assert.equal((await rejection(call)).code, c.code);
        else assert.equal(await call, 'c2ln');
        const { requests, pieces } = s.ext.seen;
        assert.equal(requests.length, c.requests);
        // Each request has its own id, and all its pieces came before it under that id.
        assert.equal(new Set(requests.map((r) => r.id)).size, requests.length);
        for (const r of requests) {
          assert.equal(pieces.filter((p) => p.id === r.id).map((p) => p.text).join(''), content.toString('base64'));
          assert.deepEqual(r.options, { contentPieces: 2 });
        }
        assert.equal(pieces.length, 2 * c.requests);
        if (c.phases) assert.deepEqual(events.filter((p, i, a) => p !== a[i - 1]), c.phases);
      } finally {
        s.done();
      }
    });
  }
});

test('one signature: a chosen file\'s name for the confirmation, a digest instead of content, the CAdES-T time', async (t) => {
  const digest = Buffer.alloc(64, 0xa5);
  const cases = [
    { name: 'a File', doc: { file: new File(['abc'], 'Договор №1.pdf') },
      options: { contentPieces: 1, fileName: 'Договор №1.pdf' }, pieces: ['YWJj'] },
    { name: 'bytes without a name', doc: { file: new Uint8Array([1, 2]) }, options: { contentPieces: 1 },
      pieces: ['AQI='] },
    { name: 'a name given for the bytes', doc: { file: new File(['x'], 'tmp123'), fileName: 'Invoice.pdf' },
      options: { contentPieces: 1, fileName: 'Invoice.pdf' }, pieces: ['eA=='] },
    { name: 'a URL with a name', doc: { fileUrl: '/a.pdf', fileName: 'A.pdf' },
      options: { fileUrl: 'https://shop.example/a.pdf', fileName: 'A.pdf' }, pieces: [] },
    // The hash travels in the request itself: no content, no pieces.
    { name: 'a digest as bytes', doc: { digest: new Uint8Array(digest) }, options: undefined, pieces: [],
      data: { digest: digest.toString('base64') } },
    { name: 'a digest as Base64', doc: { digest: digest.toString('base64'), signatureType: 'RAW' },
      options: undefined, pieces: [], data: { digest: digest.toString('base64') } },
    { name: 'CAdES-T', doc: { file: new Uint8Array([3]), signatureType: 'CAdES-T' },
      answer: { signature: CMS, timeStampTime: '2026-12-25T15:59:58Z' }, options: { contentPieces: 1 },
      pieces: ['Aw=='], result: { signature: CMS, signatureType: 'CAdES-T', timeStampTime: '2026-12-25T15:59:58Z' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = setup({ features: ['contentPieces', 'batch', 'confirmation'],
                        ...answering({ result: 'success', signature: 'c2ln', ...c.answer }) });
      try {
        const signed = await s.signer.signDetailed({ providerName: PROVIDER_2012, handle: 2, ...c.doc });
        assert.deepEqual(signed, { signature: 'c2ln', signatureType: 'RAW', timeStampTime: null, ...c.result });
        const [sent] = s.ext.seen.requests;
        assert.deepEqual(sent.options, c.options);
        assert.deepEqual(s.ext.seen.pieces.map((p) => p.text), c.pieces);
        assert.equal(sent.request.data.contentFile, undefined);
        for (const [k, v] of Object.entries(c.data ?? {})) assert.equal(sent.request.data[k], v, k);
        if (!c.data) assert.equal(sent.request.data.digest, undefined);
      } finally {
        s.done();
      }
    });
  }
});

test('a host older than the form asked for is not taken at its word', async (t) => {
  // Such a host signs a form it does not know as a bare signature, or CAdES-T without its stamp, and says success.
  const bare = Buffer.alloc(64, 0x30).toString('base64');
  const cases = [
    { form: 'PKCS#7', answer: { signature: bare }, code: 'BAD_ANSWER', text: /no CMS message for 'PKCS#7'/ },
    { form: 'CAdES-BES', answer: { signature: bare }, code: 'BAD_ANSWER', text: /no CMS message/ },
    { form: 'CAdES-T', answer: { signature: bare, timeStampTime: '2026-12-25T16:00:00Z' }, code: 'BAD_ANSWER' },
    { form: 'CAdES-T', answer: { signature: CMS }, code: 'BAD_ANSWER', text: /no time stamp/ },
    { form: 'CAdES-T', answer: { signature: CMS, timeStampTime: '' }, code: 'BAD_ANSWER', text: /no time stamp/ },
    // A message with a long-form length is recognised too.
    { form: 'CAdES-BES', answer: { signature: Buffer.from('3082ffff06092a864886f70d010702', 'hex').toString('base64') } },
    { form: 'RAW', answer: { signature: bare } },
  ];
  for (const c of cases) {
    await t.test(`${c.form}: ${JSON.stringify(c.answer).slice(0, 60)}`, async () => {
      const s = setup(answering({ result: 'success', ...c.answer }));
      try {
        const call = s.signer.sign({ providerName: PROVIDER_2012, handle: 1, file: new Uint8Array(1),
                                     signatureType: c.form });
        if (!c.code) {
          assert.equal(await call, c.answer.signature);
          return;
        }
        const e = await rejection(call);
        assert.equal(e.code, c.code);
        if (c.text) assert.match(e.message, c.text);
        assert.equal(e.answer.signature, c.answer.signature);
      } finally {
        s.done();
      }
    });
  }
});

test('a progress handler that throws does not stop the signing', async () => {
  const s = setup({
    request: (msg, reply, progress) => {
      progress('sent');
      reply({ answer: { contentId: msg.request.contentId,
                        data: { ...msg.request.data, result: 'success', signature: 'c2ln' } } });
    },
  });
  try {
    let calls = 0;
    const sig = await s.signer.sign({ providerName: PROVIDER_2012, handle: 1, file: new Uint8Array(10),
                                      onProgress: () => { calls += 1; throw new Error('page bug'); } });
    assert.equal(sig, 'c2ln');
    assert.ok(calls >= 4, `${calls} events`);
  } finally {
    s.done();
  }
});

test('signing by URL sends the absolute URL and neither content nor path; the extension\'s phases come through', async () => {
  const s = setup({
    request: (msg, reply, progress) => {
      progress('downloading', { loaded: 10, total: 20 });
      progress('downloading', { loaded: 20, total: 20 });
      progress('sent');
      reply({ answer: { contentId: msg.request.contentId,
                        data: { ...msg.request.data, result: 'success', signature: 'c2ln' } } });
    },
  });
  try {
    const events = [];
    await s.signer.sign({ providerName: PROVIDER_2012, handle: 7, fileUrl: '../files/a b.pdf',
                          askPin: true, onProgress: (e) => events.push(e) });
    assert.deepEqual(events, [{ phase: 'sending' }, { phase: 'downloading', loaded: 10, total: 20 },
                              { phase: 'downloading', loaded: 20, total: 20 }, { phase: 'signing' }]);
    const [sent] = s.ext.seen.requests;
    assert.deepEqual(sent.options, { fileUrl: 'https://shop.example/files/a%20b.pdf', askPin: true });
    // The extension's PIN window supplies the password.
    assert.deepEqual(Object.keys(sent.request.data).sort(),
                     ['handleProvider', 'providerName', 'requestAction', 'signatureType']);
  } finally {
    s.done();
  }
});

test('cancelling before, during and after a call', async (t) => {
  // Answers after a delay, so that a call can be cancelled while it is pending.
  const slow = {
    request: (msg, reply, progress) => {
      progress('sent');
      setTimeout(() => reply({ answer: { contentId: msg.request.contentId,
                                         data: { result: 'success', containers: 'a;b' } } }), 200);
    },
  };

  await t.test('before: rejected at once, nothing is sent', async () => {
    const s = setup(slow);
    try {
      const controller = new AbortController();
      controller.abort(new Error('user left'));
      const e = await rejection(s.signer.listContainers(PROVIDER_2012, { signal: controller.signal }));
      assert.equal(e.code, 'CANCELLED');
      assert.equal(e.cause.message, 'user left');
      assert.equal(s.win.posted.length, 0);
    } finally {
      s.done();
    }
  });

  await t.test('during: rejected at once and the extension is told which request', async () => {
    const s = setup(slow);
    try {
      const controller = new AbortController();
      const call = s.signer.listContainers(PROVIDER_2012, { signal: controller.signal });
      while (s.ext.seen.requests.length === 0) await new Promise((r) => setTimeout(r, 5));
      const started = Date.now();
      controller.abort();
      const e = await rejection(call);
      assert.equal(e.code, 'CANCELLED');
      assert.ok(Date.now() - started < 150, 'did not wait for the answer');
      await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(s.ext.seen.cancels, [s.ext.seen.requests[0].id]);
      // The late answer is dropped; the signer goes on working.
      assert.deepEqual(await s.signer.listContainers(PROVIDER_2012), ['a', 'b']);
    } finally {
      s.done();
    }
  });

  await t.test('while the file is read: nothing is sent', async () => {
    const s = setup(slow);
    try {
      const controller = new AbortController();
      const e = await rejection(s.signer.sign({
        providerName: PROVIDER_2012, handle: 1, file: new Blob([Buffer.alloc(10 * 1024 * 1024)]),
        signal: controller.signal,
        onProgress: (ev) => { if (ev.phase === 'reading' && ev.loaded > 0) controller.abort(); },
      }));
      assert.equal(e.code, 'CANCELLED');
      assert.equal(s.ext.seen.requests.length, 0);
      assert.equal(s.ext.seen.cancels.length, 0);
    } finally {
      s.done();
    }
  });

  await t.test('after: the result stands and nothing is cancelled', async () => {
    const s = setup(slow);
    try {
      const controller = new AbortController();
      const names = await s.signer.listContainers(PROVIDER_2012, { signal: controller.signal });
      controller.abort();
      await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(names, ['a', 'b']);
      assert.deepEqual(s.ext.seen.cancels, []);
    } finally {
      s.done();
    }
  });
});

test('status() tells what is there, within its budget', async (t) => {
  const cases = [
    { name: 'no extension', handlers: { ping: false },
      expect: { ok: false, code: 'EXTENSION_MISSING', extension: false, extensionVersion: null } },
    { name: 'everything in place',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'ok', site: 'allowed' }) },
      expect: { ok: true, code: null, extension: true, extensionVersion: '0.1.0', host: 'ok', site: 'allowed' } },
    { name: 'the status question unanswered', handlers: {}, timeoutMs: 1000,
      expect: { ok: false, code: 'TIMEOUT', extension: true, extensionVersion: '0.2.0', host: 'unknown' } },
    { name: 'site not yet allowed is no failure',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'ok', site: 'prompt' }) },
      expect: { ok: true, code: null, site: 'prompt' } },
    { name: 'host not registered',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'missing', site: 'allowed',
                                   hostMessage: 'Specified native messaging host not found.' }) },
      expect: { ok: false, code: 'HOST_MISSING', host: 'missing',
                hostMessage: 'Specified native messaging host not found.' } },
    { name: 'host forbidden',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'forbidden', site: 'allowed' }) },
      expect: { ok: false, code: 'HOST_FORBIDDEN' } },
    { name: 'site denied',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'ok', site: 'denied' }) },
      expect: { ok: false, code: 'CONSENT_DENIED' } },
    { name: 'site refused',
      handlers: { status: () => ({ extensionVersion: '0.1.0', host: 'ok', site: 'refused' }) },
      expect: { ok: false, code: 'SITE_REFUSED' } },
    // The first extension has no status question: the host is probed with an action it does not know.
    { name: 'first extension, host answers',
      handlers: { version: '0.1.0',
                  ...answering({ result: 'error', description: 'Unknow request action orvexStatus' }) },
      expect: { ok: true, code: null, extension: true, host: 'ok', site: 'unknown' } },
    { name: 'first extension, host not registered',
      handlers: { version: '0.1.0',
                  request: (msg, reply) => reply({ error: 'Specified native messaging host not found.' }) },
      expect: { ok: false, code: 'HOST_MISSING', host: 'missing' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = setup(c.handlers);
      try {
        const started = Date.now();
        const st = await s.signer.status(c.timeoutMs ? { timeoutMs: c.timeoutMs } : {});
        assert.ok(Date.now() - started < (c.timeoutMs ?? 1000) + 500, `took ${Date.now() - started} ms`);
        assert.equal(st.clientVersion, VERSION);
        for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(st[k], v, k);
      } finally {
        s.done();
      }
    });
  }
  // The first page after the browser starts: the content script may listen only after the page's
  // first message, and the background wakes about two seconds after the first status question.
  // With its default budget, status() still finds everything in place.
  const wakes = (ms) => {
    let woken = null;
    return () => (woken ??= new Promise((r) => setTimeout(r, ms)))
      .then(() => ({ extensionVersion: '0.2.0', host: 'ok', site: 'allowed' }));
  };
  const coldStarts = [
    { name: 'the content script listens 700 ms late', listensAfterMs: 700, status: wakes(0) },
    { name: 'the background answers 2 s after the first question', listensAfterMs: 0, status: wakes(2000) },
  ];
  for (const c of coldStarts) {
    await t.test(`a cold start, default budget: ${c.name}`, async () => {
      const win = makeWindow();
      const signer = new OrvexSigner({ window: win, useWorker: false });
      let ext = null;
      const attach = setTimeout(() => { ext = fakeExtension(win, { status: c.status }); }, c.listensAfterMs);
      try {
        const st = await signer.status();
        assert.deepEqual([st.ok, st.code, st.extension, st.host, st.site], [true, null, true, 'ok', 'allowed']);
      } finally {
        clearTimeout(attach);
        signer.dispose();
        ext?.stop();
      }
    });
  }
  await t.test('an aborted status() rejects with CANCELLED', async () => {
    const s = setup({ ping: false });
    try {
      const e = await rejection(s.signer.status({ signal: AbortSignal.timeout(50) }));
      assert.equal(e.code, 'CANCELLED');
    } finally {
      s.done();
    }
  });
});

test('the client\'s version is the project\'s, and the plain script build offers the same calls', async () => {
  const cmake = fs.readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8');
  const projectVersion = /project\(\w+ VERSION ([0-9.]+)/.exec(cmake)[1];
  const pkg = JSON.parse(fs.readFileSync(path.join(repoRoot, 'client', 'package.json'), 'utf8'));
  assert.deepEqual([VERSION, pkg.version], [projectVersion, projectVersion]);

  // The package files the READMEs name are the ones this version's build makes.
  const docs = Object.fromEntries(['README.md', 'client/README.md']
    .map((f) => [f, fs.readFileSync(path.join(repoRoot, f), 'utf8')]));
  const named = (re) => Object.values(docs).flatMap((text) => [...text.matchAll(re)].map((m) => m[1]));
  const tgz = named(/orvex-signer-(\S+?)\.tgz/g);
  const deb = named(/orvex-data-signed_(\S+?)_amd64\.deb/g);
  assert.ok(tgz.length >= 2 && deb.length >= 1, 'the READMEs name the package files');
  assert.deepEqual([...new Set(tgz)], [pkg.version], 'the npm package named in the READMEs');
  assert.deepEqual([...new Set(deb)], [projectVersion], 'the Debian package named in README.md');
  assert.deepEqual([...new Set(named(/clientVersion: '([^']*)'/g))], [VERSION]);
  // The import map a page without a bundler needs is valid JSON that maps the bare name.
  const map = /<script type="importmap">(.*?)<\/script>/s.exec(docs['client/README.md']);
  assert.ok(map, 'client/README.md shows an import map');
  assert.equal(typeof JSON.parse(map[1]).imports['orvex-signer'], 'string');

  // The committed plain script is what the build script makes from the module.
  const built = spawnSync(process.execPath, [path.join(repoRoot, 'client', 'build.mjs'), '--check'],
                          { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);

  // Loaded as a classic script, it defines one global with the module's calls.
  const win = makeWindow();
  const ext = fakeExtension(win, answering({ result: 'success', containers: 'x;y' }));
  const script = fs.readFileSync(path.join(repoRoot, 'client', 'dist', 'orvex-signer.global.js'), 'utf8');
  const scope = { window: win };
  new Function('globalThis', 'window', script)(scope, win);
  const lib = scope.OrvexSignerClient;
  assert.equal(lib.VERSION, VERSION);
  const signer = new lib.OrvexSigner({ window: win, useWorker: false });
  try {
    assert.deepEqual(await signer.listContainers(PROVIDER_2012), ['x', 'y']);
  } finally {
    signer.dispose();
    ext.stop();
  }
});

// With the real host: the codes come from its own answers, and no PIN reaches an error.
const hostPath = process.env.ORVEX_HOST_PATH;
const cspTool = process.env.ORVEX_CSP_TOOL_PATH;
let world = null;

before(() => {
  if (!hostPath || !cspTool) return;
  world = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-client-'));
  const csp = path.join(world, 'csp');
  for (const [name, keys] of [['alpha', 'signature'], ['both', 'both'], ['charlie', 'signature']]) {
    const r = spawnSync(cspTool, ['--home', csp, 'create', '--provider-type', '80', '--container', name,
                                  '--keys', keys, '--pin-stdin'], { input: `${PIN}\n`, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
});

after(() => {
  if (world) fs.rmSync(world, { recursive: true, force: true });
});

function withHost(env = {}) {
  const relay = hostRelay(hostPath, { ...process.env, ORVEX_CSP_HOME: path.join(world, 'csp'),
                                      TMPDIR: world, ...env });
  const s = setup(relay);
  return { ...s, relay, done: () => { s.done(); relay.stop(); } };
}

test('with the real host: codes from its answers; the PIN typed is never in an error', { skip: !hostPath && 'ORVEX_HOST_PATH is not set' }, async (t) => {
  const cases = [
    { name: 'wrong PIN, signature key only',
      call: (s) => s.openProvider({ providerName: PROVIDER_2012, containerName: 'alpha',
                                   password: 'not-' + PIN }),
      code: 'WRONG_PIN', hostCode: '0x8010006B' },
    { name: 'wrong PIN, both keys',
      call: (s) => s.openProvider({ providerName: PROVIDER_2012, containerName: 'both',
                                   password: 'not-' + PIN }),
      code: 'WRONG_PIN', hostCode: '0x8010006B' },
    { name: 'wrong PIN when reading a certificate without a handle',
      call: (s) => s.getCertificate({ providerName: PROVIDER_2012, containerName: 'alpha',
                                     password: 'not-' + PIN }),
      code: 'WRONG_PIN', hostCode: '0x8010006B' },
    { name: 'wrong PIN when signing without a handle',
      call: (s) => s.sign({ providerName: PROVIDER_2012, containerName: 'both', password: 'not-' + PIN,
                            file: new Uint8Array([1, 2, 3]) }),
      code: 'WRONG_PIN', hostCode: '0x8010006B' },
    { name: 'no such container', call: (s) => s.openProvider({ providerName: PROVIDER_2012,
                                                               containerName: 'zulu', password: PIN }),
      code: 'NO_CONTAINER', hostCode: '0x80090016' },
    { name: 'certificate of no container', call: (s) => s.getCertificate({ providerName: PROVIDER_2012,
                                                                           containerName: 'zulu' }),
      code: 'NO_CONTAINER', hostCode: '0x80090016' },
    { name: 'provider the host does not know', call: (s) => s.listContainers('No Such Provider'),
      code: 'BAD_PARAMETER', hostCode: null },
    { name: 'a known provider that is not installed',
      call: (s) => s.listContainers('Avest CSP Bel Pro'), code: 'PROVIDER_MISSING' },
    { name: 'nothing staged to sign', call: (s) => s.request({ requestAction: 'getSignature',
                                                               providerName: PROVIDER_2012, password: PIN }),
      raw: true },
    // The provider blocks a container after its limit of wrong PINs; then the right one is refused too.
    { name: 'PIN blocked', call: async (s) => {
      for (let i = 0; i < 20; i++) {
        const e = await rejection(s.openProvider({ providerName: PROVIDER_2012, containerName: 'charlie',
                                                   password: `wrong-${i}` }));
        if (e.code !== 'WRONG_PIN') break;
      }
      return s.openProvider({ providerName: PROVIDER_2012, containerName: 'charlie', password: PIN });
    }, code: 'PIN_BLOCKED', hostCode: '0x8010006C' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = withHost(c.env);
      try {
        if (c.raw) {
          // request() resolves with the answer whatever its result, and without the password.
          const answer = await c.call(s.signer);
          assert.equal(answer.result, 'error');
          assert.equal(answer.password, undefined);
          assert.ok(!JSON.stringify(answer).includes(PIN));
          return;
        }
        const e = await rejection(c.call(s.signer));
        assert.equal(e.code, c.code, e.message);
        if ('hostCode' in c) assert.equal(e.hostCode, c.hostCode);
        assert.match(e.message, /\S/);
        for (const text of [e.message, e.description, e.stack, String(e), JSON.stringify(e),
                            JSON.stringify(e.answer ?? null)]) {
          assert.ok(!String(text).includes(PIN), `the PIN is in ${text}`);
        }
        assert.equal(e.answer?.password, undefined);
      } finally {
        s.done();
      }
    });
  }
});

test('with the real host: status() finds it, a cancelled call ends it and the next call gets a new one', { skip: !hostPath && 'ORVEX_HOST_PATH is not set' }, async () => {
  const s = withHost();
  try {
    // The stand-in has no status question of its own, as the first extension.
    s.relay.version = '0.1.0';
    const st = await s.signer.status();
    assert.deepEqual([st.ok, st.host], [true, 'ok']);
    const handle = await s.signer.openProvider({ providerName: PROVIDER_2012, containerName: 'alpha',
                                                 password: PIN });
    const controller = new AbortController();
    const call = s.signer.sign({ providerName: PROVIDER_2012, handle, file: new Blob([Buffer.alloc(8 << 20)]),
                                 signal: controller.signal,
                                 onProgress: (e) => { if (e.phase === 'signing') controller.abort(); } });
    assert.equal((await rejection(call)).code, 'CANCELLED');
    assert.equal(s.relay.started, 1);
    // The handle lived in the ended host; a new host serves the next call.
    assert.deepEqual((await s.signer.listContainers(PROVIDER_2012)).sort(), ['alpha', 'both', 'charlie']);
    assert.equal(s.relay.started, 2);
  } finally {
    s.done();
  }
});
