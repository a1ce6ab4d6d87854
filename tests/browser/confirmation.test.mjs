// What the person signing sees and decides: the extension's confirmation
// window for every signature (the site, the certificate that signs, what is
// signed, the form), the PIN typed in it (wrong, blocked, empty), batches
// under one confirmation and one PIN, the keyboard, and a page's provider
// handle that outlived its host. In Chromium and Firefox ESR, with the real
// host and provider behind a proxy that logs which actions reach the host;
// signatures checked with openssl.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, closeWorld, createContainer, hostProcesses, makeWorld, openssl, register, verifySignatures, waitFor,
  writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsent, answerConsentMarionette } from './support/consent.mjs';
import { cancel, post, request } from './support/pagechannel.mjs';
import { extensionWindows, firefoxPage, launchFirefox, startChromium } from './support/browsers.mjs';
import { writeFirefoxManagedStorage } from './support/policy.mjs';
import { answerConfirmation, readConfirmation } from './support/confirm.mjs';
import { writeProxyHost } from './support/proxyhost.mjs';

const PIN = 'pin-confirm';
const SUBJECT = 'CN=Пётр Подписантов,O=Orvex Test';
// The PIN tries a container has in these tests (the provider's settings).
const RETRIES = 3;
const sha256 = (b) => crypto.createHash('sha256').update(b).digest();
const grouped = (hex) => hex.replace(/(.{4})(?=.)/g, '$1 ');
const bytesText = (n) => `${new Intl.NumberFormat('en').format(n)} bytes`;

/** A world with the containers, the proxy in front of the host, and the test server. */
async function makeSetup(prefix) {
  const world = makeWorld(prefix);
  const certDer = createContainer(world, 'signer', PIN, SUBJECT);
  createContainer(world, 'tries', PIN);
  createContainer(world, 'blocked', PIN);
  fs.writeFileSync(path.join(world.csp, 'settings.conf'), `pin-retries ${RETRIES}\n`);
  const proxy = writeProxyHost(world, writeHostWrapper(world));
  register(world, proxy.file);
  const server = await startTestServer(world, { tls: true });
  return { world, certDer, proxy, server };
}

describe('Chromium', () => {
  let world, certDer, proxy, server, context, page, ORIGIN;
  const windows = extensionWindows();
  const nextWindow = (name) => windows.next(name);

  before(async () => {
    ({ world, certDer, proxy, server } = await makeSetup('confirm-chromium'));
    // A subdomain, so that the window shows the registrable domain apart.
    ORIGIN = `https://sign.bank.test:${server.tlsPort}`;
    context = await startChromium(world, { userDataDir: path.join(world.home, '.config', 'chromium'), windows });
    page = await context.newPage();
    await page.goto(`${ORIGIN}/tests/blank.html`);
    const pending = post(page, request('getListContainer', { providerName: PROVIDER_2012 }));
    await answerConsent(await nextWindow('consent.html'), 'always');
    assert.equal((await pending).answer?.data?.result, 'success');
  });

  after(() => closeWorld({ context, server, world }));

  const key = { providerName: PROVIDER_2012, containerName: 'signer' };
  const signing = (data, options) => request('getSignature', { ...key, password: PIN, ...data },
                                             options ? { options } : {});
  const signedActions = () => proxy.actions().filter((a) => a.startsWith('getSignature'));

  test('the window names the site, the certificate and what is signed, for a file, content and a digest', async (t) => {
    const content = crypto.randomBytes(3000);
    fs.writeFileSync(path.join(server.fixtureDir, 'report 2026.pdf'), content);
    const digest = openDigest(world, content);
    const fingerprint = grouped(sha256(content).subarray(0, 8).toString('hex'));
    const cases = [
      { name: 'a file by URL: its name and size', body: signing({ signatureType: 'PKCS#7' },
                                                            { fileUrl: '/fixture/report%202026.pdf' }),
        kind: 'file', facts: ['report 2026.pdf', bytesText(3000)], form: /^PKCS#7/, verify: 'pkcs7' },
      { name: 'content with the page\'s file name: name, size and fingerprint',
        body: signing({ contentFile: content.toString('base64') }, { fileName: 'договор\u202e.pdf' }),
        kind: 'content', facts: ['договор .pdf', `${bytesText(3000)}, SHA-256 begins ${fingerprint}`],
        form: /^bare signature/, verify: 'raw' },
      { name: 'content alone: size and fingerprint', body: signing({ contentFile: content.toString('base64') }),
        kind: 'content', facts: [`${bytesText(3000)}, SHA-256 begins ${fingerprint}`], form: /^bare signature/,
        verify: 'raw' },
      { name: 'a digest: the digest itself', body: signing({ digest: digest.toString('base64') }),
        kind: 'digest', facts: [grouped(digest.toString('hex'))], form: /^bare signature/, verify: 'raw' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const pending = post(page, c.body);
        const w = await nextWindow('sign.html');
        const shown = await readConfirmation(w);
        assert.equal(shown.site, 'bank.test');
        assert.equal(shown.origin, ORIGIN);
        assert.equal(shown.subject, 'CN=Пётр Подписантов, O=Orvex Test');
        assert.equal(shown.issuer, 'CN=Пётр Подписантов, O=Orvex Test');
        assert.match(shown.validity, new RegExp(`from .*${new Date().getFullYear()}.* until `));
        assert.equal(shown.documents.length, 1);
        assert.equal(shown.documents[0].kind, c.kind);
        for (const f of c.facts) assert.ok(shown.documents[0].text.includes(f), `"${shown.documents[0].text}" lacks "${f}"`);
        assert.match(shown.form, c.form);
        assert.equal(shown.pinShown, false);
        // Nothing is signed before the user says so.
        const before = signedActions().length;
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(signedActions().length, before);
        await answerConfirmation(w, 'sign');
        const r = await pending;
        assert.equal(r.answer?.data?.result, 'success', JSON.stringify(r).slice(0, 400));
        assert.ok(r.progress.includes('confirm'), r.progress.join());
        const checked = verifySignatures(world, { certDer, content, ...(c.verify === 'raw'
          ? { rawB64: r.answer.data.signature } : { pkcs7B64: r.answer.data.signature }) });
        const v = checked.raw ?? checked.pkcs7;
        assert.ok(v.ok, v.output);
      });
    }
  });

  test('Cancel, Escape or closing the window refuses with SIGNING_CANCELLED and signs nothing', async (t) => {
    for (const how of ['cancel', 'close', 'Escape']) {
      await t.test(how, async () => {
        const before = signedActions().length;
        const pending = post(page, signing({ contentFile: 'YWJj' }));
        const w = await nextWindow('sign.html');
        if (how === 'Escape') await w.keyboard.press('Escape');
        else await answerConfirmation(w, how);
        const r = await pending;
        assert.equal(r.code, 'SIGNING_CANCELLED', JSON.stringify(r));
        assert.equal(r.answer, undefined);
        assert.equal(signedActions().length, before, 'a signature request reached the host');
      });
    }
  });
});

/** The GOST R 34.11-2012 (256) hash of `content`, as the page of a digest request computes it. */
function openDigest(world, content) {
  const file = path.join(world.root, `digest-${crypto.randomUUID()}.bin`);
  fs.writeFileSync(file, content);
  const r = openssl(['dgst', '-engine', 'gost', '-md_gost12_256', '-binary', file]);
  if (r.status !== 0) throw new Error(`openssl dgst: ${r.stderr}`);
  return r.stdout;
}
