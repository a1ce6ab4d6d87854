// The Debian package as cpack makes it: lintian finds no error, it installs
// into a scratch root (dpkg --root, its maintainer scripts run there too) with
// the expected layout and a host that runs, and removing it leaves no browser
// manifest that names the removed host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { readManifest, required, resolveIn } from './support/tree.mjs';

// The changelog's newest entry names the version the project builds.
const projectVersion = /project\(\w+ VERSION ([0-9.]+)/.exec(
  fs.readFileSync(fileURLToPath(new URL('../../CMakeLists.txt', import.meta.url)), 'utf8'))[1];

const HOST = 'org.orvex.data_signed.json';
const CHROMIUM_FAMILY = ['/etc/chromium', '/etc/opt/chrome', '/etc/opt/edge', '/etc/opt/brave', '/etc/opt/vivaldi']
  .map((d) => `${d}/native-messaging-hosts/${HOST}`);
const FIREFOX = `/usr/lib/mozilla/native-messaging-hosts/${HOST}`;
const POLICY = 'usr/share/firefox-esr/distribution/policies.json';
const XPI = 'usr/share/orvex-data-signed/firefox/orvex-data-signed.xpi';
let work, deb, unsignedDeb, root;

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 300000, ...options });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

// The maintainer scripts run outside a chroot with DPKG_ROOT set, so the
// scratch root needs no shell of its own.
const dpkgArgs = (at, args) => [`--root=${at}`, '--force-not-root', '--force-depends',
                                '--force-script-chrootless', '--log=/dev/null', ...args];
const dpkgRoot = (args) => run('dpkg', dpkgArgs(root, args));

function emptyRoot(at) {
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/lib/dpkg/triggers']) {
    fs.mkdirSync(path.join(at, d), { recursive: true });
  }
  fs.writeFileSync(path.join(at, 'var/lib/dpkg/status'), '');
  fs.writeFileSync(path.join(at, 'var/lib/dpkg/available'), '');
  return at;
}

/** The package cpack makes into `dir` with `env` added to its environment. */
function cpack(dir, env = {}) {
  const out = path.join(work, dir);
  run(required('ORVEX_CPACK'), ['-G', 'DEB', '-D', 'CPACK_PACKAGING_INSTALL_PREFIX=/usr', '-B', out],
      { cwd: required('ORVEX_BUILD_DIR'), env: { ...process.env, ...env } });
  const [file] = fs.readdirSync(out).filter((f) => f.endsWith('.deb')).map((f) => path.join(out, f));
  assert.ok(file, 'cpack made no .deb');
  return file;
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-deb-'));
  deb = cpack('deb');
  // The packager's opt-in to an unsigned add-on in Firefox.
  unsignedDeb = cpack('deb-unsigned', { ORVEX_FIREFOX_UNSIGNED: 'ON' });
  root = emptyRoot(path.join(work, 'root'));
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the control fields: dependencies, recommendations and an extended description', () => {
  const field = (name) => run('dpkg-deb', ['-f', deb, name]).trim();
  assert.equal(field('Package'), 'orvex-data-signed');
  assert.match(field('Depends'), /libengine-gost-openssl/);
  assert.match(field('Depends'), /libssl3/);
  // The demo's server needs node, which is only recommended.
  assert.doesNotMatch(field('Depends'), /node/);
  assert.match(field('Recommends'), /nodejs/);
  // Tokens are reached through p11-kit's proxy, which a machine without tokens does not need.
  assert.match(field('Recommends'), /\bp11-kit\b/);
  const description = field('Description').split('\n');
  assert.ok(description.length > 3, 'an extended description follows the synopsis');
  assert.notEqual(description[1].trim(), description[0].trim());
});

test('lintian finds no error', { skip: !have('lintian') && 'lintian is not installed' }, () => {
  const r = spawnSync('lintian', ['--fail-on', 'error', deb], { encoding: 'utf8', timeout: 300000 });
  assert.equal(r.status, 0, `lintian:\n${r.stdout}${r.stderr}`);
  assert.doesNotMatch(r.stdout, /^E: /m);
});

test('installed into a scratch root: the layout, the manifests, and a host that runs; removed: nothing points at it', () => {
  dpkgRoot(['-i', deb]);
  const host = path.join(root, 'usr/bin/orvex-data-signed');
  for (const exe of ['orvex-data-signed', 'orvex-csp', 'orvex-register']) {
    fs.accessSync(path.join(root, 'usr/bin', exe), fs.constants.X_OK);
  }
  // Stripped: no debug sections travel in the package.
  for (const exe of ['orvex-data-signed', 'orvex-csp']) {
    const sections = run('readelf', ['-S', '-W', path.join(root, 'usr/bin', exe)]);
    assert.doesNotMatch(sections, /\.debug_info|\.symtab/, exe);
  }
  const doc = path.join(root, 'usr/share/doc/orvex-data-signed');
  assert.match(fs.readFileSync(path.join(doc, 'copyright'), 'utf8'), /^Format: https:\/\/www\.debian\.org/);
  assert.match(zlib.gunzipSync(fs.readFileSync(path.join(doc, 'changelog.gz'))).toString(),
               new RegExp(`^orvex-data-signed \\(${projectVersion.replaceAll('.', '\\.')}\\)`));
  const share = path.join(root, 'usr/share/orvex-data-signed');
  for (const f of ['client/orvex-signer.js', 'client/orvex-signer.d.ts', 'client/dist/orvex-signer.global.js',
                   'demo/index.html', 'demo/serve.mjs', 'extension/manifest.json']) {
    fs.accessSync(path.join(share, f));
  }

  // Each browser's directory links the one manifest, which names the installed host.
  for (const file of [...CHROMIUM_FAMILY, FIREFOX]) {
    assert.ok(fs.lstatSync(path.join(root, file)).isSymbolicLink(), `${file} is a link`);
    const m = readManifest(root, file);
    assert.equal(m.path, '/usr/bin/orvex-data-signed', file);
    assert.equal(m.name, 'org.orvex.data_signed', file);
  }
  assert.match(resolveIn(root, FIREFOX), /usr\/share\/orvex-data-signed\/manifests\/firefox\//);

  // The stripped host answers an action it does not know, then ends with its input.
  const body = Buffer.from('{"contentId":"c","data":{"requestAction":"x"}}');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  const r = spawnSync(host, [], { input: Buffer.concat([head, body]), timeout: 30000,
                                  env: { ...process.env, ORVEX_CSP_HOME: path.join(work, 'csp') } });
  assert.equal(r.status, 0);
  const answer = JSON.parse(r.stdout.subarray(4).toString());
  assert.equal(answer.data.description, 'Unknow request action x');

  dpkgRoot(['-r', 'orvex-data-signed']);
  assert.equal(fs.existsSync(host), false);
  for (const file of [...CHROMIUM_FAMILY, FIREFOX]) {
    let present = true;
    try { fs.lstatSync(path.join(root, file)); } catch { present = false; }
    assert.equal(present, false, `${file} is left after removal`);
  }
  // Nothing anywhere in the root still names the host.
  const left = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (!p.endsWith(path.join('var', 'lib', 'dpkg'))) walk(p);
      } else if (e.name.endsWith('.json')) left.push(p);
    }
  };
  walk(root);
  assert.deepEqual(left, []);
  assert.equal(fs.existsSync(path.join(root, 'etc/opt')), false, 'the /etc/opt folders the package made are gone');
});

test('a folder where a link belongs stops the configuration; once it is gone the links are made, under any umask', () => {
  const at = emptyRoot(path.join(work, 'umask-root'));
  // A folder where Chrome's link goes: the link must not land inside it.
  const blocked = path.join(at, 'etc/opt/chrome/native-messaging-hosts', HOST);
  fs.mkdirSync(blocked, { recursive: true });
  const dpkg = (args) => spawnSync('sh', ['-c', 'umask 000 && exec dpkg "$@"', 'sh', ...dpkgArgs(at, args)],
                                   { encoding: 'utf8', timeout: 300000 });
  const r = dpkg(['-i', deb]);
  assert.notEqual(r.status, 0, 'configured with a folder at a manifest\'s name');
  assert.deepEqual(fs.readdirSync(blocked), []);
  fs.rmdirSync(blocked);
  const again = dpkg(['--configure', 'orvex-data-signed']);
  assert.equal(again.status, 0, again.stderr);
  // dpkg runs the scripts with umask 022 whatever its own: the folders they make are not open.
  for (const d of ['etc/opt', 'etc/opt/edge', 'etc/opt/edge/native-messaging-hosts']) {
    assert.equal((fs.statSync(path.join(at, d)).mode & 0o7777).toString(8), '755', d);
  }
  assert.ok(fs.lstatSync(path.join(at, 'etc/opt/chrome/native-messaging-hosts', HOST)).isSymbolicLink());
});

test('built without a packing key or a signed .xpi: the .xpi but no Firefox policy, so no signature check is lowered; no .crx', () => {
  const at = emptyRoot(path.join(work, 'default-root'));
  // Firefox ESR is installed: the package says why it does not get the extension.
  const firefox = path.join(at, 'usr/lib/firefox-esr/firefox-esr');
  fs.mkdirSync(path.dirname(firefox), { recursive: true });
  fs.writeFileSync(firefox, '#!/bin/sh\n', { mode: 0o755 });
  const r = spawnSync('dpkg', dpkgArgs(at, ['-i', deb]), { encoding: 'utf8', timeout: 300000 });
  assert.equal(r.status, 0, r.stderr);
  // A force-installed unsigned add-on only fails to install while Firefox
  // checks signatures, and turning the checks off is not the package's choice.
  assert.equal(fs.existsSync(path.join(at, POLICY)), false, 'a Firefox policy is shipped');
  assert.doesNotMatch(run('dpkg-deb', ['-c', deb]), /firefox-esr/);
  assert.match(r.stderr, /Firefox ESR does not install the extension by itself[\s\S]*not signed by Mozilla[\s\S]*\/usr\/share\/orvex-data-signed\/README\.md/);

  // cmake (beside cpack) lists a zip's members.
  const cmake = path.join(path.dirname(required('ORVEX_CPACK')), 'cmake');
  const xpi = run(cmake, ['-E', 'tar', 'tf', path.join(at, XPI)]).split('\n');
  for (const f of ['manifest.json', 'background.js', 'content.js']) assert.ok(xpi.includes(f), xpi.join(' '));
  // No key, no .crx: nothing tells Chromium to install a file that is not there, and the id stays the manifest's.
  assert.equal(fs.existsSync(path.join(at, 'usr/lib/chromium')), false);
  assert.equal(fs.existsSync(path.join(at, 'usr/share/orvex-data-signed/chromium')), false);
  const host = readManifest(at, '/usr/share/orvex-data-signed/manifests/chromium/org.orvex.data_signed.json');
  assert.deepEqual(host.allowed_origins, ['chrome-extension://kjgikcajiljmjjjinjghohilbfacoaad/']);
});

test('built with ORVEX_FIREFOX_UNSIGNED=ON: the policy force-installs the .xpi with signature checks off; an administrator\'s policy is kept and named', () => {
  const at = emptyRoot(path.join(work, 'admin-root'));
  const admin = path.join(at, 'etc/firefox/policies/policies.json');
  fs.mkdirSync(path.dirname(admin), { recursive: true });
  const theirs = '{ "policies": { "DisableTelemetry": true } }\n';
  fs.writeFileSync(admin, theirs);
  const r = spawnSync('dpkg', dpkgArgs(at, ['-i', unsignedDeb]), { encoding: 'utf8', timeout: 300000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(admin, 'utf8'), theirs);
  assert.match(r.stderr, /Firefox reads \/etc\/firefox\/policies\/policies\.json instead of \/usr\/share\/firefox-esr\/distribution\/policies\.json/);

  const policy = JSON.parse(fs.readFileSync(path.join(at, POLICY), 'utf8'));
  const entry = policy.policies.ExtensionSettings['data-signed@orvex.org'];
  assert.equal(entry.installation_mode, 'force_installed');
  assert.equal(entry.install_url, `file:///${XPI}`);
  // Unsigned: only with signature checks off does Firefox install it.
  assert.deepEqual(policy.policies.Preferences, { 'xpinstall.signatures.required': { Value: false, Status: 'locked' } });

  // Once the administrator's policy names the extension, nothing is said.
  fs.writeFileSync(admin, JSON.stringify({ policies: { ExtensionSettings: { 'data-signed@orvex.org': entry } } }));
  const again = spawnSync('dpkg', dpkgArgs(at, ['-i', unsignedDeb]), { encoding: 'utf8', timeout: 300000 });
  assert.equal(again.status, 0, again.stderr);
  assert.doesNotMatch(again.stderr, /Firefox reads/);
});
