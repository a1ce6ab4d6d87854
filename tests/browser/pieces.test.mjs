// A file chosen in the page goes to the host in pieces, each acknowledged
// before the page reads further, whatever its size: signed raw and as PKCS#7
// (checked with openssl), and nothing of it left anywhere when the page goes
// away, the page cancels or the user refuses, part-way through. In Chromium,
// with the real host and provider.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, closeWorld, createContainer, filesIn, hostProcesses, makeWorld, register, verifySignatures, waitFor,
  writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsent } from './support/consent.mjs';
import { post, request } from './support/pagechannel.mjs';
import { extensionWindows, startChromium } from './support/browsers.mjs';
import { answerConfirmation, readConfirmation } from './support/confirm.mjs';

const PIN = 'pin-pieces';
const MiB = 1024 * 1024;
// Six times what one native message can carry.
const BIG = 300 * MiB + 5;
// Where the host stages documents (its working directory).
const WORKING_DIR = '/tmp/orvex_data_signed';

/** Files the host holds open that have no name any more: its staged documents. */
function unnamedFiles(pids) {
  const held = [];
  for (const pid of pids) {
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch { continue; }
    for (const fd of fds) {
      try {
        const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
        if (target.endsWith(' (deleted)') && !target.startsWith('/dev/shm/') && !target.startsWith('/memfd:')) {
          held.push(`${pid}: ${target}`);
        }
      } catch { /* closed meanwhile */ }
    }
  }
  return held;
}

/** Random content in a file of `size` bytes, written a MiB at a time. */
function writeRandomFile(file, size) {
  const fd = fs.openSync(file, 'w');
  try {
    for (let at = 0; at < size; at += MiB) fs.writeSync(fd, crypto.randomBytes(Math.min(MiB, size - at)));
  } finally {
    fs.closeSync(fd);
  }
}

describe('Chromium', () => {
  let world, certDer, server, context, page, ORIGIN, bigFile;
  const windows = extensionWindows();
  const staged = new Set(filesIn(WORKING_DIR));
  const newInWorkingDir = () => filesIn(WORKING_DIR).filter((n) => !staged.has(n));

  before(async () => {
    world = makeWorld('pieces-chromium');
    certDer = createContainer(world, 'signer', PIN);
    register(world, writeHostWrapper(world));
    server = await startTestServer(world, { tls: true });
    ORIGIN = `https://pieces.test:${server.tlsPort}`;
    // No log of every message the page sees: it would keep every piece of the document.
    context = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), windows,
                                           messageLog: false });
    page = await context.newPage();
    await page.goto(`${ORIGIN}/tests/sign-file.html`);
    const pending = post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
    await answerConsent(await windows.next('consent.html'), 'always');
    assert.equal((await pending).answer?.data?.result, 'success');
    bigFile = path.join(world.root, 'report 300.bin');
    writeRandomFile(bigFile, BIG);
  });

  after(() => closeWorld({ context, server, world }));

  /** Starts signing the chosen file in `p`; its outcome, progress and pieces posted are kept in the page. */
  async function startSigning(p, signatureType) {
    await p.setInputFiles('#file', bigFile);
    await p.evaluate(async ({ provider, pin, signatureType }) => {
      const { OrvexSigner } = await import('/client/orvex-signer.js');
      const signer = new OrvexSigner({ extensionTimeoutMs: 10000 });
      const run = { sent: [], ahead: 0, done: null, abort: new AbortController() };
      window.run = run;
      // How far the page posts ahead of what the host acknowledged.
      let posted = 0;
      let acked = 0;
      window.addEventListener('message', (e) => {
        if (e.data?.type === 'orvex-data-signed-document-piece') posted += 1;
        if (e.data?.type === 'orvex-data-signed-document-ack') acked = e.data.taken;
        run.ahead = Math.max(run.ahead, posted - acked);
      });
      signer.sign({
        providerName: provider, containerName: 'signer', password: pin, signatureType,
        file: document.getElementById('file').files[0], signal: run.abort.signal,
        onProgress: (e) => { if (e.phase === 'sending') run.sent.push(e.loaded); },
      }).then((signature) => { run.done = { signature }; }, (e) => { run.done = { code: e.code, message: e.message }; });
    }, { provider: PROVIDER_2012, pin: PIN, signatureType });
  }

  const outcome = (p) => waitFor(() => p.evaluate(() => window.run.done), 110000, 'the signature');

  test('a 300 MiB file chosen in the page is signed raw and as PKCS#7, a few pieces at a time', async (t) => {
    const content = fs.readFileSync(bigFile);
    for (const form of ['RAW', 'PKCS#7']) {
      await t.test(form, async () => {
        await startSigning(page, form);
        const w = await windows.next('sign.html', 110000);
        const shown = await readConfirmation(w);
        assert.equal(shown.documents.length, 1);
        assert.ok(shown.documents[0].text.includes('report 300.bin'), shown.documents[0].text);
        assert.ok(shown.documents[0].text.includes(`${new Intl.NumberFormat('en').format(BIG)} bytes`),
                  shown.documents[0].text);
        // The whole document is at the host before the user is asked.
        assert.equal((await page.evaluate(() => window.run.sent)).at(-1), BIG);
        await answerConfirmation(w, 'sign');
        const r = await outcome(page);
        assert.ok(r.signature, JSON.stringify(r));
        const run = await page.evaluate(() => ({ sent: window.run.sent, ahead: window.run.ahead }));
        // The page waited for the host: never more than the window past the acknowledged.
        assert.ok(run.ahead >= 1 && run.ahead <= 4, `posted ${run.ahead} pieces ahead`);
        assert.ok(run.sent.length > 100, `${run.sent.length} acknowledgements`);
        const checked = verifySignatures(world, { certDer, content,
                                                  ...(form === 'RAW' ? { rawB64: r.signature } : { pkcs7B64: r.signature }) });
        const v = checked.raw ?? checked.pkcs7;
        assert.ok(v.ok, v.output);
        assert.deepEqual(unnamedFiles(hostProcesses(world)), []);
      });
    }
    assert.deepEqual(newInWorkingDir(), []);
  });

  // Part of the document is at the host when it ends; the host keeps nothing of it.
  test('a document ended part-way leaves nothing staged', async (t) => {
    const partWay = (p) => waitFor(() => p.evaluate(() => (window.run.sent.at(-1) ?? 0) >= 20 * 1024 * 1024),
                                   60000, 'some pieces to be acknowledged');
    await t.test('the page closed: its host ends, and its file with it', async () => {
      const p = await context.newPage();
      await p.goto(`${ORIGIN}/tests/sign-file.html`);
      const before = new Set(hostProcesses(world));
      await startSigning(p, 'PKCS#7');
      await partWay(p);
      const hosts = hostProcesses(world).filter((pid) => !before.has(pid));
      assert.equal(hosts.length, 1);
      // What the checks below look for is there while the document is.
      assert.equal(unnamedFiles(hosts).length, 1, 'the staged document while it comes');
      await p.close();
      await waitFor(() => hosts.every((pid) => !hostProcesses(world).includes(pid)), 20000, 'the host to exit');
      assert.deepEqual(newInWorkingDir(), []);
    });
    for (const [name, end] of [
      ['the page cancels', async (p) => {
        await partWay(p);
        await p.evaluate(() => window.run.abort.abort());
        return 'CANCELLED';
      }],
      ['the user refuses in the confirmation', async () => {
        await answerConfirmation(await windows.next('sign.html', 110000), 'cancel');
        return 'SIGNING_CANCELLED';
      }],
    ]) {
      await t.test(`${name}: the host lives on and holds no file`, async () => {
        const before = new Set(hostProcesses(world));
        await startSigning(page, 'RAW');
        const code = await end(page);
        const hosts = hostProcesses(world).filter((pid) => !before.has(pid));
        assert.equal(hosts.length, 0, 'the page\'s host is the one it had');
        const r = await outcome(page);
        assert.equal(r.code, code, JSON.stringify(r));
        await waitFor(() => unnamedFiles(hostProcesses(world)).length === 0, 10000, 'the staged document to go');
        assert.ok(hostProcesses(world).length >= 1);
        assert.deepEqual(newInWorkingDir(), []);
      });
    }
  });
});
