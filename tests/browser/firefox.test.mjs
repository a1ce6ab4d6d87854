// The host in Debian's Firefox ESR: a fresh profile with the unsigned extension
// installed as an .xpi, the host registered with orvex-register under the
// test's HOME, an administrator's policy in the per-user managed storage
// manifest, pages that run the session themselves, and the extension's consent
// window driven through Marionette.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROVIDER_2012, createContainer, filesIn, hostProcesses, makeWorld, processesUsing, register, verifySignatures,
  waitFor, writeHostWrapper,
} from './support/env.mjs';
import { launchFirefox } from './support/browsers.mjs';
import { writeFirefoxManagedStorage } from './support/policy.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsentMarionette } from './support/consent.mjs';
import { waitConfirming } from './support/confirm.mjs';

const PIN = 'pin-2012';
let world, server, firefox, marionette, certDer, downloads;
// Three pieces of Base64 on their way to the extension (the client's slices are 1.5 MiB).
const content = crypto.randomBytes(3 * 1024 * 1024 + 3);
// Origins the test server answers on: each scheme, host and port is an origin of its own.
let SIGNING, DENYING, POLICY_ALLOWED, POLICY_BLOCKED;

before(async () => {
  world = makeWorld('firefox');
  downloads = path.join(world.root, 'downloads');
  fs.mkdirSync(downloads);
  certDer = createContainer(world, 'ff-signer', PIN);
  register(world, writeHostWrapper(world));
  server = await startTestServer(world, { tls: true });
  SIGNING = `http://127.0.0.1:${server.port}`;
  DENYING = `http://localhost:${server.port}`;
  POLICY_ALLOWED = `https://localhost:${server.tlsPort}`;
  POLICY_BLOCKED = `https://127.0.0.1:${server.tlsPort}`;
  writeFirefoxManagedStorage(world, { allowedSites: [POLICY_ALLOWED, POLICY_BLOCKED],
                                      blockedSites: [POLICY_BLOCKED] });
  fs.writeFileSync(path.join(server.fixtureDir, 'content.bin'), content);
  fs.writeFileSync(path.join(server.fixtureDir, 'config.json'), JSON.stringify({
    providerName: PROVIDER_2012, containerName: 'ff-signer', password: PIN }));
  firefox = await launchFirefox(world, { downloadsDir: downloads, stderr: true });
  ({ marionette } = firefox);
});

after(async () => {
  await firefox?.stop();
  await server?.close();
  if (!world) return;
  const left = processesUsing(world.root);
  for (const pid of left) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  world.remove();
  assert.deepEqual(left, [], 'processes left running after Firefox stopped');
});

const isWindow = (name) => (url) => url.startsWith('moz-extension://') && url.includes(`/${name}?`);

/** Presses `button` in the consent window; resolves with the origin it showed. */
async function answerConsent(button) {
  await marionette.switchToWindow(isWindow('consent.html'));
  await waitFor(() => marionette.run('return document.body.dataset.ready === "true";'), 10000,
                'the consent window to be ready');
  const shown = await marionette.run('return document.getElementById("origin").textContent;');
  await answerConsentMarionette(marionette, button, waitFor);
  await marionette.command('WebDriver:SwitchToWindow', { handle: firefox.mainWindow });
  return shown;
}

/** Opens a blank page at `origin` in the main window and starts one request there. */
async function startRequest(origin, request) {
  await marionette.command('WebDriver:SwitchToWindow', { handle: firefox.mainWindow });
  await marionette.navigate(`${origin}/tests/blank.html`);
  await marionette.run(`
    window.__response = null;
    window.__progress = [];
    window.addEventListener('message', (e) => {
      if (e.data?.id !== 'ff') return;
      if (e.data.type === 'orvex-data-signed-progress') window.__progress.push(e.data.phase);
      if (e.data.type === 'orvex-data-signed-response') window.__response = e.data;
    });
    // Sent from the user's click, as a site's first request must be.
    const button = document.createElement('button');
    button.id = 'ask';
    button.textContent = 'ask';
    button.addEventListener('click', () => window.postMessage(
      { type: 'orvex-data-signed-request', id: 'ff', request: arguments[0] }, location.origin));
    document.body.append(button);`,
  [request]);
  await clickElement('#ask');
}

/** A click of the user's (Marionette's pointer), which gives the page the user's activation. */
async function clickElement(selector) {
  const el = await marionette.command('WebDriver:FindElement', { using: 'css selector', value: selector });
  await marionette.command('WebDriver:ElementClick', { id: Object.values(el.value ?? el)[0] });
}

async function responseOf() {
  await marionette.command('WebDriver:SwitchToWindow', { handle: firefox.mainWindow });
  const r = await waitFor(() => marionette.run('return window.__response;'), 30000, 'the response');
  return { ...r, progress: await marionette.run('return window.__progress;') };
}

const list = { contentId: 'ff-list', data: { requestAction: 'getListContainer', providerName: PROVIDER_2012 } };

test('Firefox asks first, then signs a file both ways and by URL, and all signatures verify', async () => {
  await marionette.navigate(`${SIGNING}/tests/roundtrip.html`);
  await clickElement('#start');
  assert.equal(await answerConsent('always'), SIGNING);
  const exited = new Promise((resolve, reject) => {
    firefox.child.once('exit', (code, signal) => reject(new Error(
      `Firefox ended (${code ?? signal}) before the page reported`)));
  });
  // The page signs three times; each signature is confirmed in its window.
  let got = null;
  const reported = Promise.race([server.nextReport(120000), exited]).then((r) => { got = { r }; },
                                                                         (e) => { got = { e }; });
  await waitConfirming(marionette, firefox.mainWindow, () => got, 130000, 'the page\'s report');
  await reported;
  if (got.e) throw new Error(`${got.e.message}; Firefox said:\n${firefox.stderrTail()}`);
  const report = got.r;
  assert.equal(report.error, undefined, `failed at "${report.steps?.at(-1)}": ${report.error}`);
  assert.equal(report.done, true);
  assert.deepEqual(report.containers, ['ff-signer']);
  assert.deepEqual(Buffer.from(report.certificate, 'base64'), certDer);

  const byUrl = report.byUrl;
  assert.equal(byUrl.answer?.data?.result, 'success', JSON.stringify(byUrl));
  assert.deepEqual([...new Set(byUrl.progress)], ['downloading', 'confirm', 'sent']);
  const checked = verifySignatures(world, { certDer, content, rawB64: report.raw, pkcs7B64: report.pkcs7 });
  assert.ok(checked.raw.ok, checked.raw.output);
  assert.ok(checked.pkcs7.ok, checked.pkcs7.output);
  const checkedUrl = verifySignatures(world, { certDer, content, rawB64: byUrl.answer.data.signature });
  assert.ok(checkedUrl.raw.ok, checkedUrl.raw.output);
  await waitFor(() => filesIn(downloads).length === 0, 10000, 'the downloaded file to go');
});

test('Firefox: "Deny" rejects with CONSENT_DENIED and starts no host', async () => {
  const before = new Set(hostProcesses(world));
  await startRequest(DENYING, list);
  assert.equal(await answerConsent('deny'), DENYING);
  const r = await responseOf();
  assert.equal(r.code, 'CONSENT_DENIED', JSON.stringify(r));
  assert.deepEqual(r.progress, ['consent']);
  assert.deepEqual(hostProcesses(world).filter((pid) => !before.has(pid)), []);
});

test('Firefox: the administrator\'s allowlist needs no prompt, and the blocklist wins', async () => {
  await startRequest(POLICY_ALLOWED, list);
  const allowed = await responseOf();
  assert.equal(allowed.answer?.data?.containers, 'ff-signer', JSON.stringify(allowed));
  assert.deepEqual(allowed.progress, ['sent']);

  await startRequest(POLICY_BLOCKED, list);
  const blocked = await responseOf();
  assert.equal(blocked.code, 'SITE_REFUSED', JSON.stringify(blocked));
  assert.deepEqual(blocked.progress, []);
});
