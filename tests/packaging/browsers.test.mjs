// The extension as the Debian package installs it: packed at package build
// time with a throwaway key (and, for Firefox, the unsigned .xpi with the
// policy a packager opts into for a managed test machine, signature checks
// off), installed with dpkg into a scratch root, then
// Debian's Chromium and Firefox ESR with new profiles run it without any
// developer switch, and its background starts the installed host through the
// installed host manifest. Once dpkg removes the package the extension is gone.
// The browsers see the scratch root through read-only overlays over the real
// /usr and /etc in a private mount namespace, so the real system stays as it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { required } from './support/tree.mjs';
import { findExecutable, loadPlaywright, processesUsing } from '../browser/support/env.mjs';
import { FIREFOX_PREFS, startFirefox, writeFirefoxPrefs } from '../browser/support/browsers.mjs';
import { post } from '../browser/support/pagechannel.mjs';

const GECKO_ID = 'data-signed@orvex.org';
const canMount = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
// Firefox reads this file instead of the package's when it exists.
const adminFirefoxPolicy = fs.existsSync('/etc/firefox/policies/policies.json');
let work, root, deb, key, id, server, origin;

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 300000, ...options });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

const dpkg = (args) => run('dpkg', [`--root=${root}`, '--force-not-root', '--force-depends',
                                    '--force-script-chrootless', '--log=/dev/null', ...args]);

/**
 * A script that starts `exe` with its arguments where the scratch root lies
 * over /usr and /etc: what the browser sees is the system with the package installed.
 */
function inPackageView(exe) {
  // dpkg removes the folders it emptied, the scratch root's own included.
  for (const d of ['usr', 'etc']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const script = path.join(work, `view-${path.basename(exe)}`);
  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(script, `#!/bin/sh
exec unshare -m --propagation private sh -c '
  mount -t overlay orvex-usr -o ro,lowerdir="$0/usr":/usr /usr &&
  mount -t overlay orvex-etc -o ro,lowerdir="$0/etc":/etc /etc && exec "$@"' ${q(root)} ${q(exe)} "$@"
`, { mode: 0o755 });
  return script;
}

/** A profile folder of its own under the work folder. */
function profile(name) {
  const dir = path.join(work, 'profiles', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** The environment of a browser: a home of its own, where no registration of the user's is found. */
function browserEnv() {
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, TMPDIR: work, ORVEX_CSP_HOME: path.join(work, 'csp') };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_CACHE_HOME;
  return env;
}

/**
 * Asks the extension's content script for its status from the loopback page,
 * reloading it until an answer comes (an extension installed after the page
 * loaded has no content script in it) or `ms` pass. `load` opens the page,
 * `ask` posts the status message in it and resolves with the answer.
 */
async function statusWithin(ms, load, ask) {
  const end = Date.now() + ms;
  for (;;) {
    await load();
    const r = await ask();
    if (!r.noResponse || Date.now() > end) return r;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

/**
 * Runs fn(context, page) in Debian's Chromium (its launcher, /etc/chromium.d
 * included) on `profileDir`. `updates`: the extension updater runs, as it does
 * in a user's browser (it fetches what a policy forces, file: URLs too).
 */
async function chromium(profileDir, fn, { updates = false } = {}) {
  const { chromium: pw } = loadPlaywright();
  // Playwright turns extensions off, and --disable-default-apps turns off the
  // external extension files as well; a user's browser has neither.
  const ignore = ['--disable-extensions', '--disable-component-extensions-with-background-pages',
                  '--disable-default-apps'];
  if (updates) ignore.push('--disable-background-networking');
  const ctx = await pw.launchPersistentContext(profileDir, {
    executablePath: inPackageView(findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser'])),
    args: ['--no-first-run', ...(updates ? [] : ['--disable-background-networking']), '--disable-component-update',
           '--disable-sync', '--disable-gpu'],
    ignoreDefaultArgs: ignore,
    headless: true,
    env: browserEnv(),
    timeout: 60000,
  });
  try {
    const page = await ctx.newPage();
    return await fn(ctx, page);
  } finally {
    await ctx.close().catch(() => {});
  }
}

const chromiumStatus = (page, ms) => statusWithin(
  ms, () => page.goto(`${origin}/`),
  () => post(page, {}, { type: 'orvex-data-signed-status', timeoutMs: 2000 }));

const workers = (ctx) => ctx.serviceWorkers().map((w) => w.url());

async function firefox(profileDir, fn) {
  if (!fs.existsSync(path.join(profileDir, 'user.js'))) writeFirefoxPrefs(profileDir, FIREFOX_PREFS);
  const exe = findExecutable('ORVEX_FIREFOX', ['firefox-esr', 'firefox']);
  const ff = await startFirefox({ profile: profileDir, env: browserEnv(), executable: inPackageView(exe) });
  try {
    return await fn(ff.marionette);
  } finally {
    await ff.stop();
  }
}

const firefoxStatus = (marionette, ms) => statusWithin(
  ms, () => marionette.navigate(`${origin}/`),
  () => marionette.run(`
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ noResponse: true }), 2000);
      window.addEventListener('message', (e) => {
        if (e.data?.id !== 's' || e.data.type !== 'orvex-data-signed-response') return;
        clearTimeout(timer);
        resolve(e.data);
      });
      window.postMessage({ type: 'orvex-data-signed-status', id: 's' }, location.origin);
    });`));

/** The add-ons Firefox recorded in a profile, by id. */
function firefoxAddons(profileDir) {
  const db = JSON.parse(fs.readFileSync(path.join(profileDir, 'extensions.json'), 'utf8'));
  return new Map(db.addons.map((a) => [a.id, a]));
}

before(async () => {
  if (!canMount) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-debext-'));
  // A packing key of the test's own: the id and everything that names it follow from it.
  key = path.join(work, 'packing-key.pem');
  run('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', key]);
  const der = execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']);
  const hex = execFileSync('openssl', ['dgst', '-sha256', '-r'], { input: der }).toString().slice(0, 32);
  id = [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');

  const out = path.join(work, 'deb');
  run(required('ORVEX_CPACK'), ['-G', 'DEB', '-D', 'CPACK_PACKAGING_INSTALL_PREFIX=/usr', '-B', out],
      { cwd: required('ORVEX_BUILD_DIR'), env: { ...process.env, ORVEX_CRX_KEY: key, ORVEX_FIREFOX_UNSIGNED: 'ON' } });
  [deb] = fs.readdirSync(out).filter((f) => f.endsWith('.deb')).map((f) => path.join(out, f));
  root = path.join(work, 'root');
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/lib/dpkg/triggers', 'usr', 'etc']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
  }
  fs.writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
  fs.writeFileSync(path.join(root, 'var/lib/dpkg/available'), '');
  // A profile that was used before the package came, and the folder a
  // Chromium run as root makes then (0700).
  await chromium(profile('chromium-existing'), (ctx, page) => page.goto('about:blank'));
  fs.mkdirSync(path.join(root, 'usr/lib/chromium/extensions'), { recursive: true, mode: 0o700 });
  dpkg(['-i', deb]);


  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>blank</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  server?.close();
  if (!work) return;
  const left = processesUsing(work);
  for (const pid of left) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  fs.rmSync(work, { recursive: true, force: true });
  assert.deepEqual(left, [], 'processes left running after the browsers stopped');
});

const skip = !canMount && 'no private mount namespace here (needs root, or CAP_SYS_ADMIN)';

test('Chromium: new and existing profiles run the extension packed with the given key, and it starts the installed host',
     { skip }, async () => {
  // Everything that names the extension names the packing key's id.
  const manifest = JSON.parse(fs.readFileSync(
    path.join(root, 'usr/share/orvex-data-signed/manifests/chromium/org.orvex.data_signed.json'), 'utf8'));
  assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${id}/`]);
  const external = JSON.parse(fs.readFileSync(path.join(root, `usr/lib/chromium/extensions/${id}.json`), 'utf8'));
  assert.equal(external.external_crx, '/usr/share/orvex-data-signed/chromium/orvex-data-signed.crx');
  // Every user's Chromium can read the external extension file.
  assert.equal((fs.statSync(path.join(root, 'usr/lib/chromium/extensions')).mode & 0o777).toString(8), '755');
  // Debian's launcher hands every entry of /usr/share/chromium/extensions to
  // --load-extension as an unpacked extension: the package puts nothing there.
  assert.equal(fs.existsSync(path.join(root, 'usr/share/chromium')), false);

  // A new profile, and one used before the package was installed.
  for (const name of ['chromium', 'chromium-existing']) {
    await chromium(profile(name), async (ctx, page) => {
      const r = await chromiumStatus(page, 30000);
      assert.equal(r.status?.host, 'ok', `${name}: ${JSON.stringify(r)}`);
      assert.equal(r.status.extensionVersion, external.external_version);
      assert.ok(workers(ctx).includes(`chrome-extension://${id}/background.js`), workers(ctx).join(' '));
    });
    assert.ok(fs.existsSync(path.join(work, 'profiles', name, 'Default/Extensions', id)), `installed in ${name}`);
  }

  // What the README has an organisation do to force it: its own policy naming
  // the shipped update manifest. With the external file set aside, only the
  // policy can have installed it, and Chromium records it as the policy's.
  const externalFile = path.join(root, `usr/lib/chromium/extensions/${id}.json`);
  const managed = path.join(root, 'etc/chromium/policies/managed');
  fs.renameSync(externalFile, `${externalFile}.aside`);
  fs.mkdirSync(managed, { recursive: true });
  fs.writeFileSync(path.join(managed, 'admin.json'), JSON.stringify({
    ExtensionInstallForcelist: [`${id};file:///usr/share/orvex-data-signed/chromium/updates.xml`] }));
  try {
    await chromium(profile('chromium-forced'), async (ctx, page) => {
      const r = await chromiumStatus(page, 30000);
      assert.equal(r.status?.host, 'ok', JSON.stringify(r));
    }, { updates: true });
    const prefs = ['Preferences', 'Secure Preferences']
      .map((f) => path.join(work, 'profiles/chromium-forced/Default', f)).filter((f) => fs.existsSync(f))
      .map((f) => JSON.parse(fs.readFileSync(f, 'utf8')).extensions?.settings?.[id]).find(Boolean);
    // 7: installed from a policy's update manifest.
    assert.equal(prefs?.location, 7, JSON.stringify(prefs));
  } finally {
    fs.rmSync(path.join(root, 'etc/chromium/policies'), { recursive: true, force: true });
    fs.renameSync(`${externalFile}.aside`, externalFile);
  }

  // orvex-register, as installed, allows the same id for a user's own registration.
  const home = path.join(work, 'register-home');
  fs.mkdirSync(home);
  run(path.join(root, 'usr/bin/orvex-register'),
      ['install', '--browsers', 'chromium', '--host-path', path.join(root, 'usr/bin/orvex-data-signed')],
      { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
  const user = JSON.parse(fs.readFileSync(
    path.join(home, '.config/chromium/NativeMessagingHosts/org.orvex.data_signed.json'), 'utf8'));
  assert.deepEqual(user.allowed_origins, [`chrome-extension://${id}/`]);
});

test('Firefox ESR: a new profile gets the extension from the installed policy, and it starts the installed host',
     { skip: skip || (adminFirefoxPolicy && '/etc/firefox/policies/policies.json overrides the package\'s policy') },
     async () => {
  const dir = profile('firefox');
  await firefox(dir, async (marionette) => {
    const r = await firefoxStatus(marionette, 30000);
    assert.equal(r.status?.host, 'ok', JSON.stringify(r));
  });
  const addon = firefoxAddons(dir).get(GECKO_ID);
  assert.equal(addon?.active, true, JSON.stringify(addon));
  assert.equal(addon.location, 'app-profile');
});

test('removed with dpkg: new profiles have no extension, and the Chromium profile that had it loses it',
     { skip }, async () => {
  dpkg(['-r', 'orvex-data-signed']);
  for (const f of [`usr/lib/chromium/extensions/${id}.json`, 'usr/share/firefox-esr/distribution/policies.json',
                   'usr/share/orvex-data-signed']) {
    assert.equal(fs.existsSync(path.join(root, f)), false, `${f} is left`);
  }

  // The same wait that found the extension running above finds nothing now.
  for (const name of ['chromium-after', 'chromium']) {
    await chromium(profile(name), async (ctx, page) => {
      const r = await chromiumStatus(page, 6000);
      assert.equal(r.noResponse, true, `${name}: ${JSON.stringify(r)}`);
      assert.deepEqual(workers(ctx).filter((u) => u.includes(id)), [], name);
    });
  }
  assert.equal(fs.existsSync(path.join(work, 'profiles/chromium/Default/Extensions', id)), false,
               'the packed extension is still in the profile that had it');

  if (adminFirefoxPolicy) return;
  const dir = profile('firefox-after');
  await firefox(dir, async (marionette) => {
    const r = await firefoxStatus(marionette, 6000);
    assert.equal(r.noResponse, true, JSON.stringify(r));
  });
  assert.equal(firefoxAddons(dir).has(GECKO_ID), false);
});
