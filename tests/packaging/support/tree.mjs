// Reading an installed tree that lives under a scratch root.
import fs from 'node:fs';
import path from 'node:path';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the packaging tests through ctest`);
  return value;
}

/**
 * Resolves `file` (an absolute path as installed) inside `root`, following
 * links as the installed system would: absolute targets from `root`, relative
 * ones from the link's folder. Throws when a link leads nowhere.
 */
export function resolveIn(root, file) {
  let current = file;
  for (let hops = 0; hops < 16; hops++) {
    const onDisk = path.join(root, current);
    const st = fs.lstatSync(onDisk);
    if (!st.isSymbolicLink()) return onDisk;
    const target = fs.readlinkSync(onDisk);
    current = path.isAbsolute(target) ? target : path.resolve(path.dirname(current), target);
  }
  throw new Error(`too many links from ${file}`);
}

export function readManifest(root, file) {
  return JSON.parse(fs.readFileSync(resolveIn(root, file), 'utf8'));
}
