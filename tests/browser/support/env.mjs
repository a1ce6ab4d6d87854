// Shared pieces of the browser tests: a private temporary world (HOME, TMPDIR,
// provider home), key containers made with orvex-csp, the host manifest, the
// demo server with a results endpoint, and openssl as the independent verifier.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const browserTestsDir = path.resolve(here, '..');
export const repoRoot = path.resolve(browserTestsDir, '..', '..');
export const extensionDir = path.join(repoRoot, 'extension');

export const HOST_NAME = 'org.orvex.data_signed';
export const GECKO_ID = 'data-signed@orvex.org';
export const PROVIDER_2012 = 'Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

/** The fixed Chromium id that the manifest's public key gives the extension. */
export function chromiumExtensionId() {
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));
  const der = Buffer.from(manifest.key, 'base64');
  const hex = execFileSync('openssl', ['dgst', '-sha256', '-hex', '-r'], { input: der })
    .toString().slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

export function findExecutable(envName, candidates) {
  const given = process.env[envName];
  if (given) return given;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of candidates) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error(`none of ${candidates.join(', ')} is on PATH (set ${envName})`);
}

export function loadPlaywright() {
  const require = createRequire(path.join(browserTestsDir, 'package.json'));
  return require('playwright-core');
}

/**
 * A temporary world: root/{home,tmp,csp}. remove() deletes it. The browser
 * and the host get HOME and TMPDIR from here, so nothing lands in the real home.
 */
export function makeWorld(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `orvex-${prefix}-`));
  const world = {
    root,
    home: path.join(root, 'home'),
    tmp: path.join(root, 'tmp'),
    csp: path.join(root, 'csp'),
    hostMark: path.join(root, 'host'),
    env() {
      return { ...process.env, HOME: this.home, TMPDIR: this.tmp, ORVEX_CSP_HOME: this.csp,
               XDG_CONFIG_HOME: path.join(this.home, '.config'),
               XDG_CACHE_HOME: path.join(this.home, '.cache') };
    },
    remove() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  for (const d of [world.home, world.tmp, world.csp]) fs.mkdirSync(d, { recursive: true });
  return world;
}

export function cspTool(world, args, input) {
  const tool = required('ORVEX_CSP_TOOL_PATH');
  const r = spawnSync(tool, ['--home', world.csp, ...args], { input, timeout: 60000 });
  if (r.status !== 0) {
    throw new Error(`orvex-csp ${args[0]} failed (${r.status}): ${r.stderr}`);
  }
  return r.stdout;
}

/** A GOST 2012 (256-bit) container with a self-signed certificate; returns its DER certificate. */
export function createContainer(world, name, pin, subject = `CN=${name}`) {
  cspTool(world, ['create', '--provider-type', '80', '--container', name, '--pin-stdin',
                  '--subject', subject], pin + '\n');
  return cspTool(world, ['export-cert', '--container', name]);
}

/**
 * A wrapper that starts the real host with this world's provider home. The
 * manifest points at it, so the host sees the test's provider whatever
 * environment the browser passes on.
 */
export function writeHostWrapper(world) {
  const host = required('ORVEX_HOST_PATH');
  const wrapper = path.join(world.root, 'orvex-data-signed-test');
  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  // ORVEX_TEST_HOST marks the host processes, so a test can tell them from the browser's.
  fs.writeFileSync(wrapper, `#!/bin/sh\nexport ORVEX_CSP_HOME=${q(world.csp)}\n` +
                            `export ORVEX_TEST_HOST=${q(world.hostMark)}\n` +
                            `export HOME=${q(world.home)} TMPDIR=${q(world.tmp)}\n` +
                            `exec ${q(host)} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

/** A small executable script in the world's root. */
export function writeScript(world, name, text) {
  const file = path.join(world.root, name);
  fs.writeFileSync(file, text, { mode: 0o755 });
  return file;
}

/**
 * Registers hostPath for Chromium and Firefox with orvex-register under the
 * world's HOME, or removes the registration when hostPath is null.
 */
export function register(world, hostPath, extraArgs = []) {
  const args = hostPath === null
    ? ['uninstall', '--browsers', 'chromium,firefox']
    : ['install', '--browsers', 'chromium,firefox', '--host-path', hostPath, ...extraArgs];
  const env = { ...world.env() };
  const r = spawnSync(path.join(repoRoot, 'packaging', 'orvex-register'), args,
                      { env, timeout: 30000, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`orvex-register ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

/** Pids of the hosts started through this world's wrapper. */
export function hostProcesses(world) {
  return processesUsing(`ORVEX_TEST_HOST=${world.hostMark}`);
}

/** Pids of the processes whose command line or environment mentions `needle`. */
export function processesUsing(needle) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    for (const part of ['cmdline', 'environ']) {
      try {
        if (fs.readFileSync(`/proc/${name}/${part}`).includes(needle)) {
          pids.push(Number(name));
          break;
        }
      } catch { /* gone, or not ours to read */ }
    }
  }
  return pids;
}

export function openssl(args, options = {}) {
  return spawnSync('openssl', args, { timeout: 60000, ...options });
}

/**
 * Checks both signature forms with the openssl command line over the signed
 * bytes; throws with openssl's output when one does not verify.
 */
export function verifySignatures(world, { certDer, content, rawB64, pkcs7B64 }) {
  const dir = fs.mkdtempSync(path.join(world.root, 'verify-'));
  const file = path.join(dir, 'content.bin');
  fs.writeFileSync(file, content);
  fs.writeFileSync(path.join(dir, 'cert.der'), certDer);
  let r = openssl(['x509', '-engine', 'gost', '-inform', 'DER', '-in', path.join(dir, 'cert.der'),
                   '-pubkey', '-noout', '-out', path.join(dir, 'pub.pem')]);
  if (r.status !== 0) throw new Error(`openssl x509: ${r.stderr}`);
  const results = {};
  if (rawB64 !== undefined) {
    // The host already turns the CryptoAPI's little-endian signature around, so
    // its bytes are the standard big-endian form that openssl reads as they are.
    fs.writeFileSync(path.join(dir, 'raw.sig'), Buffer.from(rawB64, 'base64'));
    r = openssl(['dgst', '-engine', 'gost', '-md_gost12_256', '-verify', path.join(dir, 'pub.pem'),
                 '-signature', path.join(dir, 'raw.sig'), file]);
    results.raw = { ok: r.status === 0, output: `${r.stdout}${r.stderr}` };
  }
  if (pkcs7B64 !== undefined) {
    fs.writeFileSync(path.join(dir, 'sig.p7s'), Buffer.from(pkcs7B64, 'base64'));
    fs.writeFileSync(path.join(dir, 'ca.pem'),
                     openssl(['x509', '-inform', 'DER', '-in', path.join(dir, 'cert.der')]).stdout);
    // The self-signed certificate is its own trust anchor, so the chain is checked too.
    r = openssl(['cms', '-verify', '-engine', 'gost', '-binary', '-inform', 'DER',
                 '-in', path.join(dir, 'sig.p7s'), '-content', file,
                 '-CAfile', path.join(dir, 'ca.pem'), '-purpose', 'any', '-out', '/dev/null']);
    results.pkcs7 = { ok: r.status === 0, output: `${r.stdout}${r.stderr}` };
  }
  return results;
}

/** Resolves when check() is truthy; rejects after timeoutMs. */
export async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A copy of the extension under the world's root that asks for another host
 * name: the browser finds no manifest for it anywhere, system-wide ones included.
 */
export function extensionCopyWithHost(world, hostName) {
  const dir = path.join(world.root, 'extension-copy');
  fs.cpSync(extensionDir, dir, { recursive: true });
  const file = path.join(dir, 'background.js');
  const text = fs.readFileSync(file, 'utf8');
  const changed = text.replace(/const HOST_NAME = '[^']*';/, `const HOST_NAME = '${hostName}';`);
  if (changed === text) throw new Error('background.js names no HOST_NAME to replace');
  fs.writeFileSync(file, changed);
  return dir;
}

/** Whether a system-wide Chromium manifest for the host exists (it would be found when ours is gone). */
export function systemChromiumManifest() {
  return fs.existsSync(`/etc/chromium/native-messaging-hosts/${HOST_NAME}.json`);
}

/** Files in a directory (none when it does not exist). */
export function filesIn(dir) {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
}

/**
 * Ends a browser test's world: closes the browser and the server, waits for
 * every process started in the world (the browser, the hosts) to exit, kills
 * what is left, and removes the world.
 */
export async function closeWorld({ context, server, world }) {
  await context?.close().catch(() => {});
  await server?.close();
  // Closing the browser closes every port, so every host it started exits.
  if (!world) return;
  try {
    await waitFor(() => processesUsing(world.root).length === 0, 20000,
                  'the browser and the hosts it started to exit');
  } finally {
    for (const pid of processesUsing(world.root)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    world.remove();
  }
}

/**
 * Presses a button of one of the extension's windows (consent, PIN), which
 * close themselves as it is pressed: the click may find its page gone before
 * it returns, which is not a failure.
 */
export async function clickClosing(w, selector) {
  await w.click(selector, { noWaitAfter: true }).catch((e) => { if (!w.isClosed()) throw e; });
}

/**
 * Allows the demo page's origin for good, as its user would: the demo's
 * "list" button asks the extension, whose consent window is told to remember the site.
 */
export async function allowDemoSite(context, page) {
  const prompt = context.waitForEvent('page', {
    predicate: (p) => p.url().startsWith(`chrome-extension://${chromiumExtensionId()}/consent.html`),
  });
  await page.click('#list');
  const w = await prompt;
  // "Always" is two steps: "Remember for this site", then "Allow".
  await w.waitForSelector('body[data-armed="true"]');
  await w.check('#remember');
  await clickClosing(w, '#allow');
  await page.waitForSelector('body[data-busy="false"]');
}

/**
 * Chromium's command line for a test browser with the extension at `extension`
 * loaded: no background traffic (this machine's network is closed), nothing
 * of a first run; `extra` goes before the quiet switches.
 */
export function chromiumArgs(extension, extra = []) {
  return [
    `--disable-extensions-except=${extension}`,
    `--load-extension=${extension}`,
    ...extra,
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-gpu',
  ];
}
