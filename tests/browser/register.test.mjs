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
  const run = (args, cwd = root) => {
    const env = { ...process.env, HOME: home };
    delete env.XDG_CONFIG_HOME;
    return spawnSync(tool, args, { cwd, env, encoding: 'utf8', timeout: 30000 });
  };
  return { root, home, host, dirs, run, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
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
