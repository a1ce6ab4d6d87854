// `cmake --install` into a staging root puts the host, the registration command,
// the manifests (linked from the browsers' directories) and the extension where
// a package would, and the installed orvex-register finds its templates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { readManifest, required } from './support/tree.mjs';

// Everything below `top` that others than its owner could change.
function writableByOthers(top) {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      const mode = fs.lstatSync(p).mode;
      if (!e.isSymbolicLink() && (mode & 0o022) !== 0) found.push(`${(mode & 0o7777).toString(8)} ${p}`);
      if (e.isDirectory()) walk(p);
    }
  };
  walk(top);
  return found;
}

test('an installed tree is complete and registers itself', () => {
  const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-install-'));
  try {
    // Under a permissive umask, as an administrator's shell may have: the
    // folders made (/etc/chromium/native-messaging-hosts too) must not let
    // anyone swap a manifest.
    const r = spawnSync('sh', ['-c', 'umask 000 && exec "$0" "$@"', required('ORVEX_CMAKE'),
                               '--install', required('ORVEX_BUILD_DIR')],
                        { env: { ...process.env, DESTDIR: dest }, encoding: 'utf8', timeout: 240000 });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(writableByOthers(dest), []);
    const prefix = required('ORVEX_INSTALL_PREFIX');
    const bindir = path.join(prefix, required('ORVEX_INSTALL_BINDIR'));
    const share = path.join(dest, prefix, required('ORVEX_INSTALL_DATADIR'), 'orvex-data-signed');
    const host = path.join(bindir, 'orvex-data-signed');
    for (const exe of ['orvex-data-signed', 'orvex-register']) {
      fs.accessSync(path.join(dest, bindir, exe), fs.constants.X_OK);
    }
    const ext = JSON.parse(fs.readFileSync(path.join(share, 'extension', 'manifest.json'), 'utf8'));
    assert.equal(ext.manifest_version, 3);
    for (const f of ['orvex-signer.js', 'orvex-signer.d.ts', 'dist/orvex-signer.global.js']) {
      fs.accessSync(path.join(share, 'client', f));
    }
    assert.equal(fs.existsSync(path.join(share, 'client', 'node_modules')), false);
    fs.accessSync(path.join(share, 'demo', 'index.html'));
    // Every module the demo page imports of its own is installed beside it.
    const demoJs = fs.readFileSync(path.join(share, 'demo', 'demo.js'), 'utf8');
    const own = [...demoJs.matchAll(/^import .* from '\.\/([^']+)';$/gm)].map((m) => m[1]);
    assert.ok(own.length >= 2, `demo.js imports ${own}`);
    for (const f of own) fs.accessSync(path.join(share, 'demo', f));

    if (process.env.ORVEX_INSTALL_BROWSER_MANIFESTS === 'ON') {
      const read = (dir) => readManifest(dest, path.join(dir, 'org.orvex.data_signed.json'));
      const chromium = read(required('ORVEX_CHROMIUM_MANIFEST_DIR'));
      const firefox = read(required('ORVEX_FIREFOX_MANIFEST_DIR'));
      for (const dir of required('ORVEX_CHROMIUM_FAMILY_DIRS').split(';')) assert.deepEqual(read(dir), chromium);
      // The path the host has once the package is installed, not the staging one.
      assert.equal(chromium.path, host);
      assert.equal(firefox.path, host);
      assert.match(chromium.allowed_origins[0], /^chrome-extension:\/\/[a-p]{32}\/$/);
      assert.deepEqual(firefox.allowed_extensions, ['data-signed@orvex.org']);
    }

    const home = path.join(dest, 'home');
    fs.mkdirSync(home);
    const env = { ...process.env, HOME: home };
    delete env.XDG_CONFIG_HOME;
    const reg = spawnSync(path.join(dest, bindir, 'orvex-register'), ['install', '--browsers', 'firefox'],
                          { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(reg.status, 0, reg.stderr);
    const m = JSON.parse(fs.readFileSync(
      path.join(home, '.mozilla', 'native-messaging-hosts', 'org.orvex.data_signed.json'), 'utf8'));
    // Found next to the command itself.
    assert.equal(m.path, fs.realpathSync(path.join(dest, bindir, 'orvex-data-signed')));
  } finally {
    fs.rmSync(dest, { recursive: true, force: true });
  }
});

// Installs into a scratch root with `env` added; resolves with spawnSync's result and the root.
function installWith(env) {
  const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-install-'));
  const r = spawnSync(required('ORVEX_CMAKE'), ['--install', required('ORVEX_BUILD_DIR')],
                      { env: { ...process.env, DESTDIR: dest, ...env }, encoding: 'utf8', timeout: 240000 });
  return { r, dest };
}

/** A zip holding a manifest.json that names `geckoId`, made with cmake as the install makes its own. */
function xpiNaming(dir, geckoId) {
  const src = fs.mkdtempSync(path.join(dir, 'xpi-'));
  fs.writeFileSync(path.join(src, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name: 'x', version: '1.0', browser_specific_settings: { gecko: { id: geckoId } } }));
  const file = path.join(dir, `${geckoId}.xpi`);
  const r = spawnSync(required('ORVEX_CMAKE'), ['-E', 'tar', 'cf', file, '--format=zip', 'manifest.json'],
                      { cwd: src, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return file;
}

const haveChromium = spawnSync('sh', ['-c', 'command -v chromium']).status === 0;

test('the packing inputs: what is not a key or not this extension stops the install', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-inputs-'));
  try {
    const notKey = path.join(dir, 'not-a-key.pem');
    fs.writeFileSync(notKey, '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n');
    for (const [env, error] of [
      [{ ORVEX_CRX_KEY: notKey }, /is not a readable\s+private key/],
      [{ ORVEX_CRX_KEY: path.join(dir, 'missing.pem') }, /is not a readable\s+private key/],
      [{ ORVEX_XPI: xpiNaming(dir, 'other@example.org') }, /is not the\s+data-signed@orvex\.org\s+extension/],
      [{ ORVEX_XPI: path.join(dir, 'missing.xpi') }, /is not the\s+data-signed@orvex\.org\s+extension/],
      // It turns Firefox's signature checks off: a slip of the keyboard must not be read as yes.
      [{ ORVEX_FIREFOX_UNSIGNED: 'of' }, /ORVEX_FIREFOX_UNSIGNED=of is neither ON nor OFF/],
    ]) {
      const { r, dest } = installWith(env);
      fs.rmSync(dest, { recursive: true, force: true });
      assert.notEqual(r.status, 0, `installed with ${JSON.stringify(env)}`);
      assert.match(r.stderr, error);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a packing key names the id everywhere, and a signed .xpi ships as given with signature checks left on, even with ORVEX_FIREFOX_UNSIGNED',
     { skip: !haveChromium && 'chromium packs the .crx and is not installed' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-inputs-'));
  const key = path.join(dir, 'key.pem');
  let dest;
  try {
    assert.equal(spawnSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048',
                                       '-out', key]).status, 0);
    const der = spawnSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']).stdout;
    const hex = spawnSync('openssl', ['dgst', '-sha256', '-r'], { input: der }).stdout.toString().slice(0, 32);
    const id = [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
    const signed = xpiNaming(dir, 'data-signed@orvex.org');
    let r;
    ({ r, dest } = installWith({ ORVEX_CRX_KEY: key, ORVEX_XPI: signed, ORVEX_FIREFOX_UNSIGNED: 'ON' }));
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /ORVEX_FIREFOX_UNSIGNED is ignored: ORVEX_XPI is signed/);
    const prefix = required('ORVEX_INSTALL_PREFIX');
    const share = path.join(dest, prefix, required('ORVEX_INSTALL_DATADIR'), 'orvex-data-signed');
    const json = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));

    assert.equal(json(path.join(share, 'extension', 'manifest.json')).key, der.toString('base64'));
    assert.deepEqual(json(path.join(share, 'manifests', 'chromium', 'org.orvex.data_signed.json')).allowed_origins,
                     [`chrome-extension://${id}/`]);
    const crxPath = path.join(prefix, required('ORVEX_INSTALL_DATADIR'), 'orvex-data-signed', 'chromium',
                              'orvex-data-signed.crx');
    const crx = fs.readFileSync(path.join(dest, crxPath));
    // CRX3: the magic "Cr24", then the format version 3.
    assert.equal(crx.subarray(0, 4).toString('latin1'), 'Cr24');
    assert.equal(crx.readUInt32LE(4), 3);
    const external = json(path.join(dest, '/usr/lib/chromium/extensions', `${id}.json`));
    assert.equal(external.external_crx, crxPath);
    assert.match(fs.readFileSync(path.join(share, 'chromium', 'updates.xml'), 'utf8'),
                 new RegExp(`appid='${id}'[\\s\\S]*codebase='file://${crxPath}'`));
    assert.match(fs.readFileSync(path.join(dest, prefix, required('ORVEX_INSTALL_BINDIR'), 'orvex-register'), 'utf8'),
                 new RegExp(`\nDEFAULT_EXTENSION_ID=${id}\n`));

    assert.deepEqual(fs.readFileSync(path.join(share, 'firefox', 'orvex-data-signed.xpi')), fs.readFileSync(signed));
    const policy = json(path.join(dest, '/usr/share/firefox-esr/distribution/policies.json')).policies;
    assert.equal(policy.Preferences, undefined, 'a signed add-on needs no signature checks turned off');
    assert.equal(policy.ExtensionSettings['data-signed@orvex.org'].install_url,
                 `file://${path.join(prefix, required('ORVEX_INSTALL_DATADIR'), 'orvex-data-signed/firefox/orvex-data-signed.xpi')}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    if (dest) fs.rmSync(dest, { recursive: true, force: true });
  }
});
