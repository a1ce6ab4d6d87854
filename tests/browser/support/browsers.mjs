// Starting the test browsers for the tests that need more than one of them:
// Chromium through playwright (with the extension windows it opens tracked),
// Firefox ESR with a fresh profile, the unsigned extension and Marionette, and
// the administrator's policy of each.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  GECKO_ID, chromiumArgs, chromiumExtensionId, extensionDir, filesIn, findExecutable,
  loadPlaywright, waitFor,
} from './env.mjs';
import { answerConsent } from './consent.mjs';
import { MARIONETTE_PREFS, connectMarionette } from './marionette.mjs';
import { MESSAGE_LOG_SCRIPT } from './pagechannel.mjs';

/**
 * A Chromium with the extension at `extension`, its profile in `userDataDir`,
 * downloads saved in `downloadsDir`. `nextWindow(name)` resolves with the
 * next extension window (consent.html, pin.html) once it is ready.
 */
export async function launchChromium(world, { userDataDir, downloadsDir, extension = extensionDir }) {
  const { chromium } = loadPlaywright();
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
    headless: true,
    env: world.env(),
    timeout: 60000,
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    downloadsPath: downloadsDir,
    args: chromiumArgs(extension, [
      '--host-resolver-rules=MAP *.test 127.0.0.1',
      '--ignore-certificate-errors',
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
    ]),
  });
  context.setDefaultTimeout(60000);
  await context.addInitScript(MESSAGE_LOG_SCRIPT);
  const opened = [];
  const used = new Set();
  context.on('page', (p) => opened.push(p));
  const prefix = (name) => `chrome-extension://${chromiumExtensionId()}/${name}`;
  return {
    context,
    async nextWindow(name, timeoutMs = 20000) {
      const w = await waitFor(() => opened.find((p) => !used.has(p) && p.url().startsWith(prefix(name))),
                              timeoutMs, `the ${name} window`);
      used.add(w);
      await w.waitForSelector('body[data-ready="true"]');
      return w;
    },
    /** Answers the next consent window: 'once', 'always' (remembered), 'deny' or 'close'. */
    async consent(decision) {
      await answerConsent(await this.nextWindow('consent.html'), decision);
    },
  };
}

// Chromium on Linux reads an administrator's policy only from this system folder.
const SYSTEM_POLICY_DIR = '/etc/chromium/policies/managed';

/**
 * Writes the extension's managed storage `data` as this run's Chromium policy
 * file; returns { remove } (also run at exit), or { reason } when the folder
 * cannot be written (not root).
 */
export function writeChromiumPolicy(data) {
  if (process.getuid?.() !== 0) return { reason: `writing Chromium's policy into ${SYSTEM_POLICY_DIR} needs root` };
  const file = path.join(SYSTEM_POLICY_DIR, `orvex-boundary-test-${process.pid}.json`);
  const made = [];
  for (let d = SYSTEM_POLICY_DIR; !fs.existsSync(d); d = path.dirname(d)) made.unshift(d);
  const remove = () => {
    process.off('exit', remove);
    fs.rmSync(file, { force: true });
    for (const dir of [...made].reverse()) {
      try { fs.rmdirSync(dir); } catch { /* another run's file is in it */ }
    }
  };
  try {
    for (const dir of made) fs.mkdirSync(dir, { mode: 0o755 });
    fs.writeFileSync(file, JSON.stringify({ '3rdparty': { extensions: { [chromiumExtensionId()]: data } } }),
                     { mode: 0o644 });
  } catch (e) {
    remove();
    if (['EACCES', 'EPERM', 'EROFS'].includes(e.code)) return { reason: `${SYSTEM_POLICY_DIR}: ${e.message}` };
    throw e;
  }
  process.once('exit', remove);
  // Files of earlier runs that were killed before they removed theirs.
  for (const name of filesIn(SYSTEM_POLICY_DIR)) {
    const pid = Number(/^orvex-boundary-test-(\d+)\.json$/.exec(name)?.[1]);
    if (!pid || pid === process.pid) continue;
    try { process.kill(pid, 0); } catch (e) {
      if (e.code === 'ESRCH') fs.rmSync(path.join(SYSTEM_POLICY_DIR, name), { force: true });
    }
  }
  return { file, remove };
}

const FIREFOX_PREFS = {
  // ESR honours this, so an unsigned extension may be installed for the test.
  'xpinstall.signatures.required': false,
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

/** The extension's managed storage for Firefox, read from the user's HOME. */
export function writeFirefoxManagedStorage(world, data) {
  const dir = path.join(world.home, '.mozilla', 'managed-storage');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${GECKO_ID}.json`), JSON.stringify({
    name: GECKO_ID, description: 'test policy', type: 'storage', data }));
}

/**
 * Firefox ESR, headless, with a fresh profile holding the extension, saving
 * downloads in `downloadsDir`. Resolves with { marionette, mainWindow, stop() }.
 */
export async function launchFirefox(world, { downloadsDir }) {
  const profile = path.join(world.root, 'ff-profile');
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  const prefs = { ...FIREFOX_PREFS, 'browser.download.folderList': 2, 'browser.download.dir': downloadsDir,
                  'browser.download.useDownloadDir': true };
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs)
    .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const xpi = path.join(profile, 'extensions', `${GECKO_ID}.xpi`);
  const r = spawnSync('zip', ['-q', '-r', '-X', xpi, '.'], { cwd: extensionDir, timeout: 30000 });
  if (r.status !== 0) throw new Error(`zip: ${r.stderr}`);
  const exe = findExecutable('ORVEX_FIREFOX', ['firefox-esr', 'firefox']);
  const child = spawn(exe, ['--headless', '--no-remote', '--marionette', '--profile', profile, 'about:blank'],
                      { env: world.env(), detached: true, stdio: 'ignore' });
  const marionette = await connectMarionette(profile);
  const [mainWindow] = await marionette.command('WebDriver:GetWindowHandles');
  return {
    marionette,
    mainWindow,
    async stop() {
      marionette.close();
      const alive = () => {
        try { process.kill(-child.pid, 0); return true; } catch { return false; }
      };
      for (const [signal, wait] of [['SIGTERM', 10000], ['SIGKILL', 10000]]) {
        if (!alive()) return;
        try { process.kill(-child.pid, signal); } catch { return; }
        await waitFor(() => !alive(), wait, 'Firefox to stop').catch(() => {});
      }
    },
  };
}

/**
 * Talks to the extension from Firefox's current page as a page does, through
 * Marionette: start() posts a request and returns at once, result() waits for
 * its final response (with the phases seen before it).
 */
export function firefoxPage(marionette) {
  let next = 1;
  return {
    async start(body) {
      const id = `ff-${next++}`;
      await marionette.run(`
        const [id, body] = arguments;
        window.__orvex ??= {};
        const progress = [];
        window.addEventListener('message', function listener(e) {
          const d = e.data;
          if (!d || d.id !== id) return;
          if (d.type === 'orvex-data-signed-progress') { progress.push(d.phase); return; }
          if (d.type !== 'orvex-data-signed-response') return;
          window.removeEventListener('message', listener);
          window.__orvex[id] = { ...d, progress };
        });
        window.postMessage({ type: 'orvex-data-signed-request', id, ...body }, location.origin);`, [id, body]);
      return id;
    },
    async result(id, waitMs = 30000) {
      return waitFor(() => marionette.run('return window.__orvex?.[arguments[0]] ?? null;', [id]), waitMs,
                     `the response to ${id}`);
    },
    async cancel(id) {
      await marionette.run(`window.postMessage({ type: 'orvex-data-signed-cancel', id: arguments[0] },
                                                location.origin);`, [id]);
    },
    async post(body, waitMs) {
      return this.result(await this.start(body), waitMs);
    },
  };
}
