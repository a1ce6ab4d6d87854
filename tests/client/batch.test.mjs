// signBatch() against a stand-in extension that speaks the batch messages:
// what goes out for each kind of document, a result per document when all are
// signed, when the batch stops or goes on after a failure, when it is
// cancelled between documents, and an extension without batches. Where a real
// host is built (ctest sets ORVEX_HOST_PATH), the stand-in signs each document
// with it, and openssl checks the signatures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { OrvexSigner } from '../../client/orvex-signer.js';
import { fakeExtension, hostRelay, makeWindow } from './support/fake-extension.mjs';

const PROVIDER = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';
const PIN = 'Secret-PIN-7731';
const WRONG_PIN = 'Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.';
const STAMP_TIME = '2026-12-25T16:00:00Z';
const MiB = 1024 * 1024;
// A signature as the host gives each form: a bare one, or a CMS message of signed data.
const signatureOf = (k, form) => (form === 'RAW' ? `c2lnLT${k}`
  : Buffer.concat([Buffer.from('300f06092a864886f70d010702a002', 'hex'), Buffer.from([0x05, k])]).toString('base64'));

function setup(handlers) {
  const win = makeWindow();
  const ext = fakeExtension(win, { features: ['contentPieces', 'batch', 'confirmation'], ...handlers });
  const signer = new OrvexSigner({ window: win, extensionTimeoutMs: 300, useWorker: false });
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

const tick = (ms = 5) => new Promise((r) => setTimeout(r, ms));

// Plays the extension's part: item k is signed, or fails with the host's
// description outcomes[k], one after the other; after a failure with onError
// 'stop' the rest are SKIPPED. A cancel between documents answers at once with
// what was finished and CANCELLED for the rest.
function player(outcomes, { stepMs = 5 } = {}) {
  let running = null;
  return {
    batch(msg, { results, progress }) {
      const count = msg.items.length;
      const run = { out: [], cancelled: false, count };
      running = run;
      let stopped = false;
      const next = (k) => {
        if (run.cancelled) return;
        if (k === count) {
          results(run.out);
          return;
        }
        if (stopped) {
          run.out.push({ error: 'Not signed: an earlier document failed.', code: 'SKIPPED' });
          next(k + 1);
          return;
        }
        progress('signing', { index: k, count });
        setTimeout(() => {
          if (run.cancelled) return;
          const { request } = msg.items[k];
          const failure = outcomes[k];
          const data = failure === undefined
            ? { ...request.data, result: 'success', signature: signatureOf(k, request.data.signatureType),
                ...(request.data.signatureType === 'CAdES-T' ? { timeStampTime: STAMP_TIME } : {}) }
            : { ...request.data, result: 'error', description: failure };
          run.out.push({ answer: { contentId: request.contentId, data } });
          progress('signed', { index: k, count });
          if (failure !== undefined && msg.onError === 'stop') stopped = true;
          next(k + 1);
        }, stepMs);
      };
      next(0);
    },
    cancel(id, reply, results) {
      if (!running || running.cancelled) return;
      running.cancelled = true;
      const done = running.out;
      results([...done, ...Array.from({ length: running.count - done.length },
                                      () => ({ error: 'The batch was cancelled.', code: 'CANCELLED' }))]);
    },
  };
}

const brief = (results) => results.map((r) => (r.ok ? ['ok', r.signature] : [r.error.code, r.error.hostCode]));

test('a batch of a chosen file, a URL and a digest: what goes out, and a signature for each', async () => {
  const s = setup(player([]));
  try {
    const content = Buffer.alloc(2 * MiB + 7, 0x5a);
    const chosen = new File([content], 'contract.pdf');
    const events = [];
    const results = await s.signer.signBatch([
      { file: chosen, signatureType: 'CAdES-T' },
      { fileUrl: '../files/annex.pdf', fileName: 'Annex 1.pdf' },
      { digest: new Uint8Array(32).fill(7), signatureType: 'RAW' },
      { file: new Uint8Array([1, 2, 3]) },
    ], { providerName: PROVIDER, containerName: 'alpha', askPin: true, signatureType: 'CAdES-BES',
         onProgress: (e) => events.push(e) });

    assert.deepEqual(results.map((r) => [r.ok, r.signature, r.signatureType, r.timeStampTime]), [
      [true, signatureOf(0, 'CAdES-T'), 'CAdES-T', STAMP_TIME], [true, signatureOf(1, 'CAdES-BES'), 'CAdES-BES', null],
      [true, 'c2lnLT2', 'RAW', null], [true, signatureOf(3, 'CAdES-BES'), 'CAdES-BES', null],
    ]);

    const [batch] = s.ext.seen.batches;
    assert.equal(s.ext.seen.batches.length, 1);
    assert.equal(s.ext.seen.requests.length, 0, 'no single request besides');
    assert.deepEqual([batch.onError, batch.options, typeof batch.timeoutMs], ['stop', { askPin: true }, 'number']);
    assert.deepEqual(batch.items.map((i) => i.options ?? null), [
      { contentPieces: 2, fileName: 'contract.pdf' },
      { fileUrl: 'https://shop.example/files/annex.pdf', fileName: 'Annex 1.pdf' },
      null,
      { contentPieces: 1 },
    ]);
    for (const { request } of batch.items) {
      assert.equal(request.data.requestAction, 'getSignature');
      assert.equal(request.data.providerName, PROVIDER);
      assert.equal(request.data.containerName, 'alpha');
      // The extension's window takes the one PIN; none is in the page's requests.
      assert.equal(request.data.password, undefined);
      assert.equal(request.data.contentFile, undefined);
    }
    assert.equal(new Set(batch.items.map((i) => i.request.contentId)).size, 4);
    assert.deepEqual(batch.items.map((i) => i.request.data.signatureType), ['CAdES-T', 'CAdES-BES', 'RAW', 'CAdES-BES']);
    assert.equal(batch.items[2].request.data.digest, Buffer.alloc(32, 7).toString('base64'));

    // Item k's pieces come before the batch, under `${id}:${k}`, and join into its Base64.
    const pieces = (k) => s.ext.seen.pieces.filter((p) => p.id === `${batch.id}:${k}`);
    assert.equal(pieces(0).map((p) => p.text).join(''), content.toString('base64'));
    assert.deepEqual(pieces(0).map((p) => p.index), [0, 1]);
    assert.equal(pieces(3).map((p) => p.text).join(''), 'AQID');
    assert.equal(s.ext.seen.pieces.length, 3);
    const order = s.win.posted.map((m) => m.type).filter((t) => /content|batch$/.test(t));
    assert.deepEqual(order, ['orvex-data-signed-content', 'orvex-data-signed-content', 'orvex-data-signed-content',
                             'orvex-data-signed-batch']);

    // Reading per file, then each document as it starts and ends, always with the batch's size.
    assert.ok(events.every((e) => e.count === 4), JSON.stringify(events));
    const steps = events.map((e) => `${e.phase}${e.index ?? ''}`).filter((p, i, a) => p !== a[i - 1]);
    assert.deepEqual(steps, ['reading0', 'reading3', 'sending', 'signing0', 'signed0', 'signing1', 'signed1',
                             'signing2', 'signed2', 'signing3', 'signed3']);
    const reading0 = events.filter((e) => e.phase === 'reading' && e.index === 0);
    assert.deepEqual([reading0[0].loaded, reading0.at(-1).loaded, reading0.at(-1).total],
                     [0, content.length, content.length]);
  } finally {
    s.done();
  }
});

test('after a failed document the batch stops or goes on, as the page asked', async (t) => {
  const cases = [
    { onError: 'stop', outcomes: [undefined, WRONG_PIN], count: 4,
      expect: [['ok', 'c2lnLT0'], ['WRONG_PIN', '0x8010006B'], ['SKIPPED', null], ['SKIPPED', null]] },
    { onError: 'continue', outcomes: [undefined, WRONG_PIN, undefined, 'Error open file data'], count: 4,
      expect: [['ok', 'c2lnLT0'], ['WRONG_PIN', '0x8010006B'], ['ok', 'c2lnLT2'], ['FILE_ERROR', null]] },
    // The default is to stop.
    { outcomes: ['Error 0x80090016 - Keyset does not exist'], count: 2,
      expect: [['NO_CONTAINER', '0x80090016'], ['SKIPPED', null]] },
  ];
  for (const c of cases) {
    await t.test(`${c.onError ?? 'default'}: ${c.expect.map(([code]) => code).join(', ')}`, async () => {
      const s = setup(player(c.outcomes));
      try {
        const results = await s.signer.signBatch(
          Array.from({ length: c.count }, (_, k) => ({ file: new Uint8Array([k]) })),
          { providerName: PROVIDER, containerName: 'alpha', password: PIN,
            ...(c.onError ? { onError: c.onError } : {}) });
        assert.deepEqual(brief(results), c.expect);
        assert.equal(s.ext.seen.batches[0].onError, c.onError ?? 'stop');
        // The page's PIN goes in each document's request; no error carries it.
        assert.ok(s.ext.seen.batches[0].items.every((i) => i.request.data.password === PIN));
        for (const r of results.filter((x) => !x.ok)) {
          assert.ok(!JSON.stringify([r.error.message, r.error.answer ?? null]).includes(PIN));
        }
      } finally {
        s.done();
      }
    });
  }
});

test('cancelled between documents: the finished ones keep their signatures, the rest are CANCELLED', async () => {
  const s = setup(player([], { stepMs: 30 }));
  try {
    const controller = new AbortController();
    const results = await s.signer.signBatch(
      Array.from({ length: 4 }, (_, k) => ({ file: new Uint8Array([k]) })),
      { providerName: PROVIDER, handle: 5, signal: controller.signal,
        onProgress: (e) => { if (e.phase === 'signed' && e.index === 1) controller.abort(); } });
    assert.deepEqual(brief(results), [['ok', 'c2lnLT0'], ['ok', 'c2lnLT1'], ['CANCELLED', null], ['CANCELLED', null]]);
    assert.deepEqual(s.ext.seen.cancels, [s.ext.seen.batches[0].id]);
  } finally {
    s.done();
  }
});

test('cancelled before the batch goes, or with an extension that does not answer the cancel', async (t) => {
  await t.test('while the second file is read: the first one\'s pieces are dropped, no batch is sent', async () => {
    const s = setup(player([]));
    try {
      const controller = new AbortController();
      const e = await rejection(s.signer.signBatch(
        [{ file: new Uint8Array(10) }, { file: new Blob([Buffer.alloc(5 * MiB)]) }],
        { providerName: PROVIDER, handle: 5, signal: controller.signal,
          onProgress: (ev) => { if (ev.phase === 'reading' && ev.index === 1 && ev.loaded > 0) controller.abort(); } }));
      assert.equal(e.code, 'CANCELLED');
      await tick(20);
      assert.equal(s.ext.seen.batches.length, 0);
      const ids = [...new Set(s.ext.seen.pieces.map((p) => p.id))];
      assert.equal(ids.length, 2);
      assert.deepEqual(s.ext.seen.cancels.sort(), ids.sort());
    } finally {
      s.done();
    }
  });
  await t.test('no answer to the cancel: the call still ends, with CANCELLED', async () => {
    const s = setup({ batch: () => {} });
    try {
      const controller = new AbortController();
      const call = s.signer.signBatch([{ file: new Uint8Array(1) }],
                                      { providerName: PROVIDER, handle: 5, signal: controller.signal });
      while (s.ext.seen.batches.length === 0) await tick();
      controller.abort(new Error('user left'));
      const started = Date.now();
      const e = await rejection(call);
      assert.equal(e.code, 'CANCELLED');
      assert.equal(e.cause.message, 'user left');
      assert.ok(Date.now() - started < 5000);
      assert.deepEqual(s.ext.seen.cancels, [s.ext.seen.batches[0].id]);
    } finally {
      s.done();
    }
  });
});

test('an extension without batches is told apart, before any file is read or sent', async (t) => {
  for (const features of [['contentPieces'], undefined]) {
    await t.test(`features ${JSON.stringify(features)}`, async () => {
      const win = makeWindow();
      const ext = fakeExtension(win, { features, batch: () => assert.fail('a batch was sent') });
      const signer = new OrvexSigner({ window: win, extensionTimeoutMs: 300, useWorker: false });
      try {
        const e = await rejection(signer.signBatch([{ file: new Uint8Array(3) }, { fileUrl: '/a.pdf' }],
                                                   { providerName: PROVIDER, handle: 1 }));
        assert.equal(e.code, 'EXTENSION_OUTDATED');
        assert.match(e.message, /sign\(\)/);
        assert.deepEqual(win.posted.map((m) => m.type).filter((type) => !/ping|pong/.test(type)), []);
      } finally {
        signer.dispose();
        ext.stop();
      }
    });
  }
});

test('a refusal of the whole batch rejects the call with its code', async (t) => {
  for (const code of ['SIGNING_CANCELLED', 'PIN_CANCELLED', 'HANDLE_GONE', 'CONSENT_DENIED', 'BAD_REQUEST']) {
    await t.test(code, async () => {
      const s = setup({ batch: (msg, { reply }) => reply({ error: `text of ${code}`, code }) });
      try {
        const e = await rejection(s.signer.signBatch([{ file: new Uint8Array(3) }],
                                                     { providerName: PROVIDER, handle: 1 }));
        assert.deepEqual([e.code, e.message], [code, `text of ${code}`]);
        // The one batch only: a refusal is not tried again.
        assert.equal(s.ext.seen.batches.length, 1);
      } finally {
        s.done();
      }
    });
  }
  // The user gave up after wrong PINs: the extension answers with the host's answer to opening the container.
  const opening = [
    ['Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.', 'WRONG_PIN', '0x8010006B'],
    ['Error 0x8010006C - The card cannot be accessed because the maximum number of PIN entry attempts has been reached.',
      'PIN_BLOCKED', '0x8010006C'],
  ];
  for (const [description, code, hostCode] of opening) {
    await t.test(`the container did not open: ${code}`, async () => {
      const s = setup({
        batch: (msg, { reply }) => reply({ answer: { contentId: 'open-1', data: {
          requestAction: 'openCryptoProvider', providerName: PROVIDER, containerName: 'alpha', password: PIN,
          result: 'error', description, pinTriesLeft: 2 } } }),
      });
      try {
        const e = await rejection(s.signer.signBatch([{ file: new Uint8Array(3) }],
                                                     { providerName: PROVIDER, containerName: 'alpha', askPin: true }));
        assert.deepEqual([e.code, e.hostCode, e.message], [code, hostCode, description]);
        assert.equal(e.answer.pinTriesLeft, 2);
        assert.ok(!JSON.stringify(e.answer).includes(PIN), 'the PIN is in the error');
      } finally {
        s.done();
      }
    });
  }
  await t.test('content that came before the site was allowed goes once more, under a new id', async () => {
    let n = 0;
    const s = setup({
      batch: (msg, tools) => {
        if (n++ === 0) {
          tools.reply({ error: 'send the request again', code: 'BAD_REQUEST', resendContent: true });
        } else {
          player([]).batch(msg, tools);
        }
      },
    });
    try {
      const results = await s.signer.signBatch([{ file: new Uint8Array([9, 9, 9]) }, { digest: 'AAAA' }],
                                               { providerName: PROVIDER, handle: 1 });
      assert.deepEqual(brief(results), [['ok', 'c2lnLT0'], ['ok', 'c2lnLT1']]);
      const [first, second] = s.ext.seen.batches;
      assert.notEqual(first.id, second.id);
      assert.deepEqual(s.ext.seen.pieces.map((p) => [p.id, p.text]),
                       [[`${first.id}:0`, 'CQkJ'], [`${second.id}:0`, 'CQkJ']]);
    } finally {
      s.done();
    }
  });
});

test('answers that do not fit the batch are not taken for signatures', async (t) => {
  const answerAll = (edit) => ({
    batch: (msg, { results }) => results(msg.items.map(({ request }, k) => edit(k, {
      answer: { contentId: request.contentId, data: { ...request.data, result: 'success', signature: 'c2ln' } },
    }))),
  });
  const cases = [
    { name: 'one result fewer than documents', handlers: { batch: (msg, { results }) => results([]) },
      rejects: 'BAD_ANSWER' },
    { name: 'an answer of another document',
      handlers: answerAll((k, r) => (k === 1 ? { answer: { ...r.answer, contentId: 'other' } } : r)),
      expect: [['ok', 'c2ln'], ['BAD_ANSWER', null]] },
    { name: 'success without a signature',
      handlers: answerAll((k, r) => (k === 0 ? { answer: { ...r.answer, data: { result: 'success' } } } : r)),
      expect: [['BAD_ANSWER', null], ['ok', 'c2ln']] },
    { name: 'an error with a code the client does not know',
      handlers: answerAll((k, r) => (k === 0 ? { error: 'something new', code: 'NEW_THING' } : r)),
      expect: [['EXTENSION_ERROR', null], ['ok', 'c2ln']] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = setup(c.handlers);
      try {
        const call = s.signer.signBatch([{ file: new Uint8Array(1) }, { file: new Uint8Array(2) }],
                                        { providerName: PROVIDER, handle: 1 });
        if (c.rejects) assert.equal((await rejection(call)).code, c.rejects);
        else assert.deepEqual(brief(await call), c.expect);
      } finally {
        s.done();
      }
    });
  }
});

test('batches the client refuses before anything is sent', async (t) => {
  const file = new Uint8Array([1]);
  const key = { providerName: PROVIDER, containerName: 'alpha' };
  const cases = [
    ['no documents', [], key, /1 to 100/],
    ['101 documents', Array.from({ length: 101 }, () => ({ file })), key, /1 to 100/],
    ['not a list', { file }, key, /1 to 100/],
    ['an item with a file and a URL', [{ file }, { file, fileUrl: '/a.pdf' }], key, /^items\[1\]: /],
    ['an item with nothing to sign', [{ fileName: 'a.pdf' }], key, /^items\[0\]: Nothing to sign/],
    ['an item that is not an object', [{ file }, null], key, /^items\[1\]/],
    ['a form the host does not make', [{ file, signatureType: 'CAdES' }], key, /CAdES/],
    ['a digest in the batch\'s CMS form', [{ digest: 'AAAA' }], { ...key, signatureType: 'PKCS#7' }, /digest/],
    ['askPin with a password', [{ file }], { ...key, askPin: true, password: PIN }, /askPin/],
    ['askPin with a handle', [{ file }], { providerName: PROVIDER, handle: 2, askPin: true }, /containerName/],
    ['no key named', [{ file }], { providerName: PROVIDER }, /handle/],
    ['onError the client does not know', [{ file }], { ...key, onError: 'skip' }, /onError/],
  ];
  for (const [name, items, options, text] of cases) {
    await t.test(name, async () => {
      const s = setup(player([]));
      try {
        const e = await rejection(s.signer.signBatch(items, options));
        assert.equal(e.code, 'BAD_PARAMETER', e.message);
        assert.match(e.message, text);
        assert.ok(!e.message.includes(PIN));
        assert.equal(s.win.posted.length, 0, 'something was sent');
      } finally {
        s.done();
      }
    });
  }
  await t.test('a fileDataPath item', async () => {
    const s = setup(player([]));
    try {
      const e = await rejection(s.signer.signBatch([{ fileDataPath: '/etc/passwd' }], key));
      assert.equal(e.code, 'PATH_REFUSED');
      assert.equal(s.win.posted.length, 0);
    } finally {
      s.done();
    }
  });
});

// With the real host: the extension's part played over it, one request per document in order.
const hostPath = process.env.ORVEX_HOST_PATH;
const cspTool = process.env.ORVEX_CSP_TOOL_PATH;
let world = null;

before(() => {
  if (!hostPath || !cspTool) return;
  world = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-batch-'));
  const r = spawnSync(cspTool, ['--home', path.join(world, 'csp'), 'create', '--provider-type', '80',
                                '--container', 'alpha', '--pin-stdin'], { input: `${PIN}\n`, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

after(() => {
  if (world) fs.rmSync(world, { recursive: true, force: true });
});

// Each document's content is joined from its pieces, as the extension does, and goes to the host.
function batchOverHost(relay, pieces) {
  return {
    ...relay,
    batch(msg, { results, progress }) {
      (async () => {
        const out = [];
        let stopped = false;
        for (const [k, item] of msg.items.entries()) {
          if (stopped) {
            out.push({ error: 'Not signed: an earlier document failed.', code: 'SKIPPED' });
            continue;
          }
          const data = { ...item.request.data };
          if (item.options?.contentPieces !== undefined) {
            data.contentFile = pieces().filter((p) => p.id === `${msg.id}:${k}`).map((p) => p.text).join('');
          }
          progress('signing', { index: k, count: msg.items.length });
          const r = await new Promise((resolve) => relay.request(
            { id: `${msg.id}/${k}`, request: { contentId: item.request.contentId, data } }, resolve, () => {}));
          out.push(r);
          progress('signed', { index: k, count: msg.items.length });
          if (r.answer?.data?.result !== 'success' && msg.onError === 'stop') stopped = true;
        }
        results(out);
      })();
    },
  };
}

function verify(args) {
  return spawnSync('openssl', args, { encoding: 'utf8', timeout: 60000 });
}

test('with the real host: a file, a digest of it and a CMS form signed in one batch verify with openssl; a bad digest fails alone', { skip: !hostPath && 'ORVEX_HOST_PATH is not set' }, async () => {
  const relay = hostRelay(hostPath, { ...process.env, ORVEX_CSP_HOME: path.join(world, 'csp'), TMPDIR: world });
  let s = null;
  s = setup(batchOverHost(relay, () => s.ext.seen.pieces));
  try {
    const content = crypto.randomBytes(100000);
    const file = path.join(world, 'content.bin');
    fs.writeFileSync(file, content);
    const dir = fs.mkdtempSync(path.join(world, 'v-'));
    const cert = path.join(dir, 'cert.pem');
    const pub = path.join(dir, 'pub.pem');
    fs.writeFileSync(cert, spawnSync(cspTool, ['--home', path.join(world, 'csp'), 'export-cert', '--container',
                                               'alpha', '--pem']).stdout);
    assert.equal(verify(['x509', '-engine', 'gost', '-in', cert, '-pubkey', '-noout', '-out', pub]).status, 0);
    // The hash a server would compute, in the byte order openssl writes it.
    const hash = spawnSync('openssl', ['dgst', '-engine', 'gost', '-md_gost12_256', '-binary', file]).stdout;
    assert.equal(hash.length, 32);

    const handle = await s.signer.openProvider({ providerName: PROVIDER, containerName: 'alpha', password: PIN });
    const results = await s.signer.signBatch([
      { file: new File([content], 'content.bin') },
      { digest: hash.subarray(0, 31) }, // one byte short: the host refuses it
      { digest: hash.toString('base64') },
      { file: new Blob([content]), signatureType: 'PKCS#7' },
    ], { providerName: PROVIDER, handle, onError: 'continue' });
    assert.deepEqual(results.map((r) => r.ok ? 'ok' : `${r.error.code}: ${r.error.message}`),
                     ['ok', 'BAD_PARAMETER: Bad parameter digest in action getSignature', 'ok', 'ok']);
    // The bare signatures of the file and of its digest both verify over the file.
    for (const k of [0, 2]) {
      const sig = path.join(dir, `raw-${k}.sig`);
      fs.writeFileSync(sig, Buffer.from(results[k].signature, 'base64'));
      const r = verify(['dgst', '-engine', 'gost', '-md_gost12_256', '-verify', pub, '-signature', sig, file]);
      assert.equal(r.status, 0, `${k}: ${r.stdout}${r.stderr}`);
    }
    const p7s = path.join(dir, 'sig.p7s');
    fs.writeFileSync(p7s, Buffer.from(results[3].signature, 'base64'));
    const r = verify(['cms', '-verify', '-engine', 'gost', '-binary', '-inform', 'DER', '-in', p7s, '-content', file,
                      '-CAfile', cert, '-purpose', 'any', '-out', '/dev/null']);
    assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);

    // Stopping at that failure leaves the rest unsigned, the first one signed.
    const stopped = await s.signer.signBatch([{ digest: hash }, { digest: 'AAAA' }, { file: new Uint8Array(1) }],
                                             { providerName: PROVIDER, handle });
    assert.deepEqual(brief(stopped).map(([code]) => code), ['ok', 'BAD_PARAMETER', 'SKIPPED']);
  } finally {
    s.done();
    relay.stop();
  }
});
