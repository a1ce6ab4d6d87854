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
