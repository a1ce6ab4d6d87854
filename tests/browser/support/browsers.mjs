// Starting the test browsers: Chromium through playwright (with the extension
// windows it opens tracked), Firefox with Marionette (ESR with a fresh profile
// and the unsigned extension, or a profile of the caller's).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  GECKO_ID, chromiumArgs, chromiumExtensionId, extensionDir, findExecutable, loadPlaywright, waitFor,
} from './env.mjs';
import { answerConsent } from './consent.mjs';
import { MARIONETTE_PREFS, connectMarionette } from './marionette.mjs';
import { MESSAGE_LOG_SCRIPT } from './pagechannel.mjs';

/**
 * The extension's windows (consent.html, pin.html, options.html) that the
 * tracked Chromium contexts open: next(name) resolves with the next one not
 * taken yet once it is ready, all(name) lists every one opened so far.
 */
export function extensionWindows() {
  const prefix = (name) => `chrome-extension://${chromiumExtensionId()}/${name}`;
  let opened = [];
  const used = new Set();
  return {
    track(context) {
      context.on('page', (p) => opened.push(p));
    },
    all(name) {
      return opened.filter((p) => p.url().startsWith(prefix(name)));
    },
    /** Forgets the windows seen so far (after a restart of the browser). */
    forget() {
      opened = [];
    },
    async next(name, timeoutMs = 20000) {
      const w = await waitFor(() => opened.find((p) => !used.has(p) && p.url().startsWith(prefix(name))),
                              timeoutMs, `the ${name} window`);
      used.add(w);
      await w.waitForSelector('body[data-ready="true"]');
      return w;
    },
  };
}

/**
 * Debian's Chromium through playwright with the extension at `extension`, its
 * profile in `userDataDir`. `downloadsDir`: where it saves downloads (under
 * names of its own). `localNames`: the made-up names that resolve to
 * 127.0.0.1, served with a certificate the browser is told to accept; null for
 * none. `messageLog`: every page keeps the messages it sees (pagechannel.mjs).
 * `windows`: an extensionWindows() that follows the windows this one opens.
 */
export async function startChromium(world, {
  userDataDir, extension = extensionDir, downloadsDir, localNames = ['*.test'], messageLog = true, windows,
}) {
  const { chromium } = loadPlaywright();
  const sites = localNames ? {
    ignoreHTTPSErrors: true,
    args: [`--host-resolver-rules=${localNames.map((n) => `MAP ${n} 127.0.0.1`).join(', ')}`,
           '--ignore-certificate-errors', '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable'],
  } : { args: [] };
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findExecutable('ORVEX_CHROMIUM', ['chromium', 'chromium-browser']),
    headless: true,
    env: world.env(),
    timeout: 60000,
    ...(sites.ignoreHTTPSErrors ? { ignoreHTTPSErrors: true } : {}),
    ...(downloadsDir ? { acceptDownloads: true, downloadsPath: downloadsDir } : {}),
    args: chromiumArgs(extension, sites.args),
  });
  context.setDefaultTimeout(60000);
  if (messageLog) await context.addInitScript(MESSAGE_LOG_SCRIPT);
  windows?.track(context);
  return context;
}

/**
 * A Chromium with the extension at `extension`, its profile in `userDataDir`,
 * downloads saved in `downloadsDir`. `nextWindow(name)` resolves with the
 * next extension window (consent.html, pin.html) once it is ready.
 */
export async function launchChromium(world, { userDataDir, downloadsDir, extension = extensionDir }) {
  const windows = extensionWindows();
  const context = await startChromium(world, { userDataDir, downloadsDir, extension, windows });
  return {
    context,
    nextWindow: (name, timeoutMs) => windows.next(name, timeoutMs),
    /** Answers the next consent window: 'once', 'always' (remembered), 'deny' or 'close'. */
    async consent(decision) {
      await answerConsent(await windows.next('consent.html'), decision);
    },
  };
}

/** What keeps a Firefox quiet in a test: no updates, first-run pages, telemetry or network probes. */
export const FIREFOX_PREFS = {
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

const UNSIGNED_EXTENSION_PREFS = {
  // ESR honours this, so an unsigned extension may be installed for the test.
  'xpinstall.signatures.required': false,
  // Extensions found in the profile are enabled without asking.
  'extensions.autoDisableScopes': 0,
  'extensions.enabledScopes': 15,
  'extensions.update.enabled': false,
};

/** Writes `prefs` as the profile's user.js, which Firefox reads as it starts. */
export function writeFirefoxPrefs(profile, prefs) {
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs)
    .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
}

/**
 * Firefox, headless, on `profile` with Marionette. `executable`: the binary to
 * run; `stderr`: keep the last 8 KiB it writes there (stderrTail()).
 * Resolves with { child, marionette, mainWindow, stderrTail(), stop() };
 * stop() ends Firefox and everything it started (content processes, the host).
 */
export async function startFirefox({
  profile, env, executable = findExecutable('ORVEX_FIREFOX', ['firefox-esr', 'firefox']), stderr = false,
}) {
  // A port file left by an earlier run of this profile would name a closed port.
  fs.rmSync(path.join(profile, 'MarionetteActivePort'), { force: true });
  const child = spawn(executable, ['--headless', '--no-remote', '--marionette', '--profile', profile, 'about:blank'],
                      { env, detached: true, stdio: ['ignore', 'ignore', stderr ? 'pipe' : 'ignore'] });
  let tail = '';
  child.stderr?.on('data', (d) => { tail = (tail + d).slice(-8192); });
  const alive = () => {
    try { process.kill(-child.pid, 0); return true; } catch { return false; }
  };
  const stopGroup = async () => {
    for (const [signal, wait] of [['SIGTERM', 10000], ['SIGKILL', 10000]]) {
      if (!alive()) return;
      try { process.kill(-child.pid, signal); } catch { return; }
      await waitFor(() => !alive(), wait, 'Firefox to stop').catch(() => {});
    }
  };
  let marionette;
  try {
    marionette = await connectMarionette(profile);
    const [mainWindow] = await marionette.command('WebDriver:GetWindowHandles');
    return {
      child,
      marionette,
      mainWindow,
      stderrTail: () => tail,
      async stop() {
        marionette.close();
        await stopGroup();
      },
    };
  } catch (e) {
    marionette?.close();
    await stopGroup();
    throw e;
  }
}

/**
 * Firefox ESR with a fresh profile under the test's root holding the unsigned
 * extension, with `prefs` on top of the usual ones; `downloadsDir`: where it
 * saves downloads without asking. Resolves as startFirefox().
 */
export async function launchFirefox(world, { downloadsDir, prefs = {}, stderr = false } = {}) {
  const profile = path.join(world.root, 'ff-profile');
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  const downloads = downloadsDir ? { 'browser.download.folderList': 2, 'browser.download.dir': downloadsDir,
                                     'browser.download.useDownloadDir': true } : {};
  writeFirefoxPrefs(profile, { ...UNSIGNED_EXTENSION_PREFS, ...FIREFOX_PREFS, ...downloads, ...prefs });
  const xpi = path.join(profile, 'extensions', `${GECKO_ID}.xpi`);
  const r = spawnSync('zip', ['-q', '-r', '-X', xpi, '.'], { cwd: extensionDir, timeout: 30000 });
  if (r.status !== 0) throw new Error(`zip: ${r.stderr}`);
  return startFirefox({ profile, env: world.env(), stderr });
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
