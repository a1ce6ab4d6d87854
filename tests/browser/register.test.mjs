// orvex-register writes and removes the host manifests under HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumExtensionId, repoRoot } from './support/env.mjs';

const tool = path.join(repoRoot, 'packaging', 'orvex-register');
const MANIFEST = 'org.orvex.data_signed.json';

function sandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-register-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const host = path.join(root, 'bin', 'orvex-data-signed');
  fs.mkdirSync(path.dirname(host));
  fs.writeFileSync(host, '#!/bin/sh\n', { mode: 0o755 });
  const dirs = {
    chromium: path.join(home, '.config', 'chromium', 'NativeMessagingHosts'),
    chrome: path.join(home, '.config', 'google-chrome', 'NativeMessagingHosts'),
    edge: path.join(home, '.config', 'microsoft-edge', 'NativeMessagingHosts'),
    brave: path.join(home, '.config', 'BraveSoftware', 'Brave-Browser', 'NativeMessagingHosts'),
    vivaldi: path.join(home, '.config', 'vivaldi', 'NativeMessagingHosts'),
    firefox: path.join(home, '.mozilla', 'native-messaging-hosts'),
  };
  const env = (more = {}) => {
    const e = { ...process.env, HOME: home, ...more };
    if (!('XDG_CONFIG_HOME' in more)) delete e.XDG_CONFIG_HOME;
    return e;
  };
  // options: env (added to HOME), uid and gid (to run as another user).
  const run = (args, { env: more, ...options } = {}) =>
    spawnSync(tool, args, { cwd: root, env: env(more), encoding: 'utf8', timeout: 30000, ...options });
  return { root, home, host, dirs, env, run, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

const exists = (f) => fs.existsSync(f);

test('install writes each browser\'s manifest with the absolute host path; uninstall removes them', () => {
  const s = sandbox();
  try {
    // A relative path, as a user types it, becomes absolute for the browser.
    const r = s.run(['install', '--browsers', 'all', '--host-path', 'bin/orvex-data-signed']);
    assert.equal(r.status, 0, r.stderr);
    for (const [browser, dir] of Object.entries(s.dirs)) {
      const file = path.join(dir, MANIFEST);
      const m = JSON.parse(fs.readFileSync(file, 'utf8'));
      assert.equal(m.name, 'org.orvex.data_signed', browser);
      assert.equal(m.type, 'stdio', browser);
      assert.equal(m.path, fs.realpathSync(s.host), browser);
      assert.equal(fs.statSync(file).mode & 0o777, 0o644, browser);
      if (browser === 'firefox') {
        assert.deepEqual(m.allowed_extensions, ['data-signed@orvex.org']);
        assert.equal(m.allowed_origins, undefined);
      } else {
        assert.deepEqual(m.allowed_origins, [`chrome-extension://${chromiumExtensionId()}/`]);
        assert.equal(m.allowed_extensions, undefined);
      }
    }
    const other = path.join(s.dirs.chromium, 'other.host.json');
    fs.writeFileSync(other, '{}');
    assert.equal(s.run(['uninstall', '--browsers', 'chromium,firefox']).status, 0);
    assert.equal(exists(path.join(s.dirs.chromium, MANIFEST)), false);
    assert.equal(exists(path.join(s.dirs.firefox, MANIFEST)), false);
    assert.equal(exists(path.join(s.dirs.chrome, MANIFEST)), true, 'chrome was not named');
    assert.equal(exists(other), true, 'other hosts stay registered');
  } finally {
    s.remove();
  }
});

test('by default the Chromium family, Chrome and Firefox are written, and Edge, Brave and Vivaldi where their profile is', () => {
  const s = sandbox();
  try {
    // Vivaldi has run for this user; Edge and Brave have not.
    fs.mkdirSync(path.dirname(s.dirs.vivaldi), { recursive: true });
    const r = s.run(['install', '--host-path', s.host]);
    assert.equal(r.status, 0, r.stderr);
    const written = Object.entries(s.dirs).filter(([, dir]) => exists(path.join(dir, MANIFEST)))
      .map(([b]) => b);
    assert.deepEqual(written, ['chromium', 'chrome', 'vivaldi', 'firefox']);
    assert.equal(exists(path.dirname(s.dirs.edge)), false, 'no profile folder is made for Edge');
    // Uninstall without --browsers removes every browser's manifest.
    assert.equal(s.run(['install', '--browsers', 'edge,brave', '--host-path', s.host]).status, 0);
    assert.equal(s.run(['uninstall']).status, 0);
    for (const [b, dir] of Object.entries(s.dirs)) assert.equal(exists(path.join(dir, MANIFEST)), false, b);
  } finally {
    s.remove();
  }
});

test('bad arguments are refused and nothing is written', () => {
  const s = sandbox();
  try {
    const quoted = path.join(s.root, 'bin', 'a"b');
    fs.writeFileSync(quoted, '#!/bin/sh\n', { mode: 0o755 });
    const cases = [
      { args: ['install', '--browsers', 'opera', '--host-path', s.host], status: 2 },
      { args: ['install', '--host-path'], status: 2 },
      { args: ['frobnicate'], status: 2 },
      { args: ['uninstall', '--host-path', s.host], status: 2 },
      { args: ['install', '--host-path', path.join(s.root, 'missing')], status: 1 },
      // A quote in the path would break out of the JSON string.
      { args: ['install', '--host-path', quoted], status: 1 },
      { args: ['install', '--host-path', s.host, '--extension-id', 'not-an-id'], status: 1 },
      { args: ['install', '--host-path', s.host, '--gecko-id', 'x"y'], status: 1 },
    ];
    for (const c of cases) {
      const r = s.run(c.args);
      assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.stderr}`);
      assert.notEqual(r.stderr, '', c.args.join(' '));
    }
    for (const dir of Object.values(s.dirs)) assert.equal(exists(path.join(dir, MANIFEST)), false);
  } finally {
    s.remove();
  }
});

// Folders below `top` (not `top` itself) with their permission bits, and the
// manifests among the files.
function modesBelow(top) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      out[path.relative(top, p)] = fs.lstatSync(p).mode & 0o7777;
      if (e.isDirectory()) walk(p);
    }
  };
  walk(top);
  return out;
}

const withUmask = (mask, args) => ['-c', `umask ${mask} && exec "$0" "$@"`, tool, ...args];

test('folders and manifests get their modes whatever the umask: never writable by others', () => {
  const cases = [
    // A permissive umask would leave the folders open for anyone to swap a manifest's path.
    { umask: '000', folder: 0o755 },
    // A stricter one keeps the user's own folders private; the browser runs as that user.
    { umask: '077', folder: 0o700 },
  ];
  for (const c of cases) {
    const s = sandbox();
    try {
      const r = spawnSync('sh', withUmask(c.umask, ['install', '--browsers', 'all', '--host-path', s.host]),
        { env: s.env(), encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 0, r.stderr);
      const modes = modesBelow(s.home);
      const manifests = Object.keys(modes).filter((p) => path.basename(p) === MANIFEST);
      assert.equal(manifests.length, Object.keys(s.dirs).length, JSON.stringify(modes));
      for (const [p, mode] of Object.entries(modes)) {
        const want = path.basename(p) === MANIFEST ? 0o644 : c.folder;
        assert.equal(mode.toString(8), want.toString(8), `umask ${c.umask}: ${p}`);
      }
    } finally {
      s.remove();
    }
  }
});

test('a folder, or a link to one, at the manifest\'s name is an error and nothing is written', () => {
  const cases = [
    { name: 'folder', make: (at) => fs.mkdirSync(at) },
    { name: 'link to a folder', make: (at, elsewhere) => fs.symlinkSync(elsewhere, at) },
  ];
  for (const c of cases) {
    const s = sandbox();
    try {
      const at = path.join(s.dirs.chromium, MANIFEST);
      const elsewhere = path.join(s.root, 'elsewhere');
      fs.mkdirSync(s.dirs.chromium, { recursive: true });
      fs.mkdirSync(elsewhere);
      c.make(at, elsewhere);
      const r = s.run(['install', '--browsers', 'firefox,chromium', '--host-path', s.host]);
      assert.equal(r.status, 1, `${c.name}: ${r.stdout}`);
      assert.match(r.stderr, /folder stands where the manifest belongs/, c.name);
      const inside = fs.lstatSync(at).isSymbolicLink() ? elsewhere : at;
      assert.deepEqual(fs.readdirSync(inside), [], `${c.name}: nothing moved into it`);
      assert.deepEqual(fs.readdirSync(elsewhere), [], c.name);
      assert.deepEqual(fs.readdirSync(s.dirs.chromium), [MANIFEST], `${c.name}: no temporary file left`);
      // Checked before anything is written: the browser named first got nothing either.
      assert.equal(exists(path.join(s.dirs.firefox, MANIFEST)), false, c.name);
      const u = s.run(['uninstall', '--browsers', 'chromium']);
      assert.equal(u.status, 1, `${c.name}: uninstall`);
      assert.equal(fs.lstatSync(at).isSymbolicLink() || fs.lstatSync(at).isDirectory(), true, c.name);
    } finally {
      s.remove();
    }
  }
});

const isRoot = process.getuid() === 0;
const OTHER = 65534; // nobody: a user that is not root
const chownTree = (p, uid) => {
  fs.lchownSync(p, uid, uid);
  if (fs.lstatSync(p).isDirectory()) for (const e of fs.readdirSync(p)) chownTree(path.join(p, e), uid);
};

test('root per user never writes or removes through another user\'s folder or a link', {
  skip: !isRoot && 'needs root to own files as another user',
}, () => {
  // Each layout puts another user's manifest where root would write or remove
  // chromium's if it followed the home as it stands.
  const cases = [
    { name: 'HOME of another user (sudo keeping HOME)',
      make: (s) => {
        fs.mkdirSync(s.dirs.chromium, { recursive: true });
        return { victim: s.dirs.chromium, owned: s.home };
      } },
    { name: '~/.config/chromium linked to another user\'s folder',
      make: (s) => {
        const victim = path.join(s.root, 'alice', 'NativeMessagingHosts');
        fs.mkdirSync(victim, { recursive: true });
        fs.mkdirSync(path.join(s.home, '.config'));
        fs.symlinkSync(path.dirname(victim), path.join(s.home, '.config', 'chromium'));
        return { victim, owned: path.dirname(victim) };
      } },
    { name: 'XDG_CONFIG_HOME of another user (sudo -E)',
      make: (s) => {
        const config = path.join(s.root, 'alice-config');
        const victim = path.join(config, 'chromium', 'NativeMessagingHosts');
        fs.mkdirSync(victim, { recursive: true });
        return { victim, owned: config, env: { XDG_CONFIG_HOME: config } };
      } },
    { name: 'the manifest a link to another user\'s file',
      make: (s) => {
        const victim = path.join(s.root, 'alice');
        fs.mkdirSync(victim);
        fs.mkdirSync(s.dirs.chromium, { recursive: true });
        fs.symlinkSync(path.join(victim, MANIFEST), path.join(s.dirs.chromium, MANIFEST));
        return { victim, owned: victim };
      } },
  ];
  for (const c of cases) {
    const s = sandbox();
    try {
      fs.chmodSync(s.root, 0o755);
      const { victim, owned, env } = c.make(s);
      const theirs = path.join(victim, MANIFEST);
      fs.writeFileSync(theirs, '{"theirs": true}');
      chownTree(owned, OTHER);
      const before = fs.readdirSync(victim);
      for (const command of [['install', '--host-path', s.host], ['uninstall']]) {
        const r = s.run([...command, '--browsers', 'chromium'], { env });
        assert.equal(r.status, 1, `${c.name}, ${command[0]}: ${r.stdout}`);
        assert.match(r.stderr, /refusing/, `${c.name}, ${command[0]}`);
        assert.equal(fs.readFileSync(theirs, 'utf8'), '{"theirs": true}', `${c.name}, ${command[0]}`);
        assert.deepEqual(fs.readdirSync(victim), before, `${c.name}, ${command[0]}`);
      }
    } finally {
      s.remove();
    }
  }
  // The same linked folder is followed when its owner registers: the system
  // already keeps a user to what they may write.
  const s = sandbox();
  try {
    fs.chmodSync(s.root, 0o755);
    const config = path.join(s.root, 'dotfiles');
    fs.mkdirSync(config);
    fs.symlinkSync(config, path.join(s.home, '.config'));
    chownTree(s.home, OTHER);
    chownTree(config, OTHER);
    const r = s.run(['install', '--browsers', 'chromium', '--host-path', s.host], { uid: OTHER, gid: OTHER });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(fs.statSync(path.join(config, 'chromium', 'NativeMessagingHosts', MANIFEST)).uid, OTHER);
  } finally {
    s.remove();
  }
});

// Runs `script` (sh) as root in a private mount namespace whose /etc and
// /usr/lib are overlays kept in memory, with the browsers' system folders
// removed from view: --system then writes only there and creates every folder
// itself. $1 is this command, $2 the host. Nothing reaches the real system.
const PRIVATE_SYSTEM = `set -eu
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
for m in etc usr/lib; do
  mkdir -p "$scratch/$m/upper" "$scratch/$m/work"
  mount -t overlay overlay -o "lowerdir=/$m,upperdir=$scratch/$m/upper,workdir=$scratch/$m/work" "/$m"
  [ "$(awk -v m="/$m" '$2 == m { t = $3 } END { print t }' /proc/self/mounts)" = overlay ] || exit 99
done
rm -rf /etc/chromium /etc/opt /usr/lib/mozilla
`;
const inPrivateSystem = (script, ...args) =>
  spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', PRIVATE_SYSTEM + script, 'sh', tool,
    ...args], { encoding: 'utf8', timeout: 30000 });
const privateSystemSkip = (() => {
  if (!isRoot) return 'needs root for a private mount namespace';
  const r = inPrivateSystem('true');
  return r.status === 0 ? false : `no private mount namespace with overlays here: ${r.error ?? r.stderr}`;
})();

test('--system under umask 000 makes every folder 0755 and the manifests 0644; open folders are refused', {
  skip: privateSystemSkip,
}, () => {
  const s = sandbox();
  try {
    const r = inPrivateSystem(`umask 000
"$1" install --system --browsers all --host-path "$2" >/dev/null
find /etc/chromium /etc/opt /usr/lib/mozilla -printf '%m %y %p\\n'
echo ---
# An open folder, as a permissive umask left it before, could already hold anyone's manifest.
chmod 0777 /etc/chromium/native-messaging-hosts
"$1" install --system --browsers chromium --host-path "$2" && echo "install $?" || echo "install $?"
"$1" uninstall --system --browsers chromium && echo "uninstall $?" || echo "uninstall $?"
if [ -f /etc/chromium/native-messaging-hosts/${MANIFEST} ]; then echo kept; else echo removed; fi
`, s.host);
    assert.equal(r.status, 0, r.stderr);
    const [tree, open] = r.stdout.split('---\n');
    const entries = tree.trim().split('\n').map((l) => l.split(' '));
    const manifests = entries.filter(([, type, p]) => type === 'f' && path.basename(p) === MANIFEST);
    assert.equal(manifests.length, 6, tree);
    // Every one of these folders was made by the command, parents included.
    const opt = ['chrome', 'edge', 'brave', 'vivaldi'].map((b) => `/etc/opt/${b}`);
    const folders = ['/etc/opt', ...opt, '/etc/chromium', '/usr/lib/mozilla',
      ...[...opt, '/etc/chromium', '/usr/lib/mozilla'].map((d) => `${d}/native-messaging-hosts`)];
    const made = entries.filter(([, type]) => type === 'd').map(([, , p]) => p);
    assert.deepEqual(made.sort(), folders.sort(), tree);
    for (const [mode, type, p] of entries) assert.equal(mode, type === 'd' ? '755' : '644', `${type} ${p}`);
    assert.deepEqual(open.trim().split('\n'), ['install 1', 'uninstall 1', 'kept'], r.stderr);
    assert.match(r.stderr, /native-messaging-hosts is writable by other users/);
  } finally {
    s.remove();
  }
});
