// The host in Debian's Firefox ESR: a fresh profile with the unsigned extension
// installed as an .xpi, the host registered with orvex-register under the
// test's HOME, and a page that runs the session itself and posts its results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  GECKO_ID, PROVIDER_2012, createContainer, extensionDir, findExecutable, makeWorld,
  processesUsing, register, verifySignatures, waitFor, writeHostWrapper,
} from './support/env.mjs';
import { startTestServer } from './support/server.mjs';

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
};

function makeProfile(world) {
  const profile = path.join(world.root, 'profile');
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(PREFS)
    .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const xpi = path.join(profile, 'extensions', `${GECKO_ID}.xpi`);
  const r = spawnSync('zip', ['-q', '-r', '-X', xpi, '.'], { cwd: extensionDir, timeout: 30000 });
  if (r.status !== 0) throw new Error(`zip: ${r.stderr}`);
  return profile;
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

test('Firefox signs a file through the extension and both signatures verify', async () => {
  const world = makeWorld('firefox');
  let server, firefox;
  try {
    const pin = 'pin-2012';
    const certDer = createContainer(world, 'ff-signer', pin);
    register(world, writeHostWrapper(world));
    server = await startTestServer(world);
    const content = crypto.randomBytes(256 * 1024 + 3);
    fs.writeFileSync(path.join(server.fixtureDir, 'content.bin'), content);
    fs.writeFileSync(path.join(server.fixtureDir, 'config.json'), JSON.stringify({
      providerName: PROVIDER_2012, containerName: 'ff-signer', password: pin }));

    const profile = makeProfile(world);
    const exe = findExecutable('ORVEX_FIREFOX', ['firefox-esr', 'firefox']);
    firefox = spawn(exe, ['--headless', '--no-remote', '--profile', profile,
                          `${server.url}tests/roundtrip.html`],
                    { env: world.env(), detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    firefox.stderr.on('data', (d) => { stderr = (stderr + d).slice(-8192); });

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

    const checked = verifySignatures(world, { certDer, content, rawB64: report.raw,
                                              pkcs7B64: report.pkcs7 });
    assert.ok(checked.raw.ok, checked.raw.output);
    assert.ok(checked.pkcs7.ok, checked.pkcs7.output);
  } finally {
    if (firefox) await stopGroup(firefox);
    await server?.close();
    const left = processesUsing(world.root);
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    world.remove();
    assert.deepEqual(left, [], 'processes left running after Firefox stopped');
  }
});
