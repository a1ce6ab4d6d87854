// An administrator's policy for the extension: Chromium's, written where
// Debian's Chromium reads it, and Firefox's managed storage for one user.
import fs from 'node:fs';
import path from 'node:path';
import { GECKO_ID, chromiumExtensionId, extensionDir, filesIn } from './env.mjs';

// Chromium on Linux reads an administrator's policy only from this system
// folder (the `3rdparty.extensions.<id>` section becomes the extension's
// managed storage), so the test that needs one writes a file of its own there.
export const SYSTEM_POLICY_DIR = '/etc/chromium/policies/managed';
const POLICY_FILE = /^orvex-browser-test-(\d+)\.json$/;

/** Removes the policy files of earlier runs whose process is gone (killed before it cleaned up). */
export function removeStalePolicies() {
  for (const name of filesIn(SYSTEM_POLICY_DIR)) {
    const pid = Number(POLICY_FILE.exec(name)?.[1]);
    if (!pid || pid === process.pid) continue;
    try {
      process.kill(pid, 0);
    } catch (e) {
      if (e.code === 'ESRCH') fs.rmSync(path.join(SYSTEM_POLICY_DIR, name), { force: true });
    }
  }
}

/**
 * Writes `policy` as this run's file in the system policy folder, creating the
 * folders that are missing. Returns { file, remove }, where remove() takes the
 * file away and the folders it created (those that are empty then), or
 * { reason } when the folder cannot be written.
 */
export function writeSystemPolicy(policy) {
  const made = [];
  const file = path.join(SYSTEM_POLICY_DIR, `orvex-browser-test-${process.pid}.json`);
  const remove = () => {
    process.off('exit', remove);
    fs.rmSync(file, { force: true });
    for (const dir of [...made].reverse()) {
      try {
        fs.rmdirSync(dir);
      } catch { /* another run's file is in it */ }
    }
    made.length = 0;
  };
  const missing = [];
  for (let d = SYSTEM_POLICY_DIR; !fs.existsSync(d); d = path.dirname(d)) missing.unshift(d);
  try {
    for (const dir of missing) {
      fs.mkdirSync(dir, { mode: 0o755 });
      made.push(dir);
    }
    fs.writeFileSync(file, JSON.stringify(policy), { mode: 0o644 });
  } catch (e) {
    remove();
    if (['EACCES', 'EPERM', 'EROFS'].includes(e.code)) return { reason: `${SYSTEM_POLICY_DIR}: ${e.message}` };
    throw e;
  }
  // Should the run end on an exception that the test's finally does not see.
  process.once('exit', remove);
  return { file, remove };
}

/**
 * Writes `data` as the extension's managed storage in this run's Chromium
 * policy file (earlier runs' stale files removed first); returns as
 * writeSystemPolicy(), { reason } also when not run as root.
 */
export function writeChromiumPolicy(data) {
  if (process.getuid?.() !== 0) return { reason: `writing Chromium's policy into ${SYSTEM_POLICY_DIR} needs root` };
  removeStalePolicies();
  return writeSystemPolicy({ '3rdparty': { extensions: { [chromiumExtensionId()]: data } } });
}

/**
 * The extension's managed storage for Firefox, where it reads it for the user
 * whose HOME is the test's: the shipped example with the test's `data`.
 */
export function writeFirefoxManagedStorage(world, data) {
  const example = JSON.parse(fs.readFileSync(path.join(extensionDir, 'policy', 'firefox-managed-storage.json'),
                                             'utf8'));
  const dir = path.join(world.home, '.mozilla', 'managed-storage');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${GECKO_ID}.json`), JSON.stringify({ ...example, data }));
}
