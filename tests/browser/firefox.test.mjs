// The host in Debian's Firefox ESR: a fresh profile with the unsigned extension
// installed as an .xpi, the host registered with orvex-register under the
// test's HOME, an administrator's policy in the per-user managed storage
// manifest, pages that run the session themselves, and the extension's consent
// window driven through Marionette.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  GECKO_ID, PROVIDER_2012, createContainer, extensionDir, filesIn, findExecutable, hostProcesses,
  makeWorld, processesUsing, register, verifySignatures, waitFor, writeHostWrapper,
} from './support/env.mjs';
import { MARIONETTE_PREFS, connectMarionette } from './support/marionette.mjs';
import { startTestServer } from './support/server.mjs';
import { answerConsentMarionette } from './support/consent.mjs';

const PREFS = {
  // ESR honours this, so an unsigned extension may be installed for the test.
  'xpinstall.signatures.required': false,
  // Extensions found in the profile are enabled without asking.
  'extensions.autoDisableScopes': 0,
  'extensions.enabledScopes': 15,
  'extensions.update.enabled': false,
  'app.update.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.aboutwelcome.enabled': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'network.captive-portal-service.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  ...MARIONETTE_PREFS,
};

const PIN = 'pin-2012';
let world, server, firefox, marionette, certDer, downloads, stderr = '';
// Three pieces of Base64 on their way to the extension (the client's slices are 1.5 MiB).
const content = crypto.randomBytes(3 * 1024 * 1024 + 3);
// Origins the test server answers on: each scheme, host and port is an origin of its own.
let SIGNING, DENYING, POLICY_ALLOWED, POLICY_BLOCKED;

function makeProfile() {
  const profile = path.join(world.root, 'profile');
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  const prefs = { ...PREFS, 'browser.download.folderList': 2, 'browser.download.dir': downloads,
                  'browser.download.useDownloadDir': true };
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs)
    .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const xpi = path.join(profile, 'extensions', `${GECKO_ID}.xpi`);
  const r = spawnSync('zip', ['-q', '-r', '-X', xpi, '.'], { cwd: extensionDir, timeout: 30000 });
  if (r.status !== 0) throw new Error(`zip: ${r.stderr}`);
  return profile;
}

/**
 * The administrator's policy, where Firefox reads managed storage for one user:
 * the shipped example with the test's own lists.
 */
function writePolicy(data) {
  const example = JSON.parse(fs.readFileSync(path.join(extensionDir, 'policy',
                                                       'firefox-managed-storage.json'), 'utf8'));
  const dir = path.join(world.home, '.mozilla', 'managed-storage');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${GECKO_ID}.json`), JSON.stringify({ ...example, data }));
}

// Ends Firefox and everything it started (content processes, the host).
async function stopGroup(child) {
  const alive = () => {
    try { process.kill(-child.pid, 0); return true; } catch { return false; }
  };
  for (const [signal, wait] of [['SIGTERM', 10000], ['SIGKILL', 10000]]) {
    if (!alive()) return;
    try { process.kill(-child.pid, signal); } catch { return; }
    await waitFor(() => !alive(), wait, 'Firefox to stop').catch(() => {});
  }
}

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
  writePolicy({ allowedSites: [POLICY_ALLOWED, POLICY_BLOCKED], blockedSites: [POLICY_BLOCKED] });
  fs.writeFileSync(path.join(server.fixtureDir, 'content.bin'), content);
  fs.writeFileSync(path.join(server.fixtureDir, 'config.json'), JSON.stringify({
    providerName: PROVIDER_2012, containerName: 'ff-signer', password: PIN }));

  const profile = makeProfile();
  const exe = findExecutable('ORVEX_FIREFOX', ['firefox-esr', 'firefox']);
  firefox = spawn(exe, ['--headless', '--no-remote', '--marionette', '--profile', profile, 'about:blank'],
                  { env: world.env(), detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  firefox.stderr.on('data', (d) => { stderr = (stderr + d).slice(-8192); });
  marionette = await connectMarionette(profile);
  [firefox.mainWindow] = await marionette.command('WebDriver:GetWindowHandles');
});

after(async () => {
  marionette?.close();
  if (firefox) await stopGroup(firefox);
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
    firefox.once('exit', (code, signal) => reject(new Error(
      `Firefox ended (${code ?? signal}) before the page reported`)));
  });
  const report = await Promise.race([server.nextReport(120000), exited]).catch((e) => {
    throw new Error(`${e.message}; Firefox said:\n${stderr}`);
  });
  assert.equal(report.error, undefined, `failed at "${report.steps?.at(-1)}": ${report.error}`);
  assert.equal(report.done, true);
  assert.deepEqual(report.containers, ['ff-signer']);
  assert.deepEqual(Buffer.from(report.certificate, 'base64'), certDer);

  const byUrl = report.byUrl;
  assert.equal(byUrl.answer?.data?.result, 'success', JSON.stringify(byUrl));
  assert.deepEqual([...new Set(byUrl.progress)], ['downloading', 'sent']);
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
