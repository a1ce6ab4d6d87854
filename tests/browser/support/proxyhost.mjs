// A host in front of the real one, for the tests of what reaches the host:
// it passes every message through both ways and writes the action of each
// request (never its data) to a log, one line each. With the file
// `quietTriesFile` present it takes `pinTriesLeft` out of the host's answers,
// as a host answers whose provider does not tell the count (a vendor's).
import fs from 'node:fs';
import path from 'node:path';

/** Writes the proxy script; returns { file, log, quietTriesFile, actions() }. */
export function writeProxyHost(world, realHost) {
  const file = path.join(world.root, 'proxy-host.mjs');
  const log = path.join(world.root, 'proxy-host.log');
  const quietTriesFile = path.join(world.root, 'proxy-quiet-tries');
  fs.writeFileSync(file, `#!${process.execPath}
import { spawn } from 'node:child_process';
import fs from 'node:fs';
const log = ${JSON.stringify(log)};
const quietFile = ${JSON.stringify(quietTriesFile)};
const host = spawn(${JSON.stringify(realHost)}, process.argv.slice(2), { stdio: ['pipe', 'pipe', 'inherit'] });
function frames(stream, onMessage) {
  let input = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    while (input.length >= 4 && input.length >= 4 + input.readUInt32LE(0)) {
      const length = input.readUInt32LE(0);
      const body = input.subarray(4, 4 + length);
      input = input.subarray(4 + length);
      onMessage(body);
    }
  });
}
const frame = (body) => {
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
};
frames(process.stdin, (body) => {
  let action = '?';
  let handle = false;
  try {
    const r = JSON.parse(body.toString('utf8'));
    action = String(r?.data?.requestAction);
    handle = typeof r?.data?.handleProvider === 'number';
  } catch { /* passed on as it is */ }
  fs.appendFileSync(log, action + (handle ? ' handle' : '') + '\\n');
  host.stdin.write(frame(body));
});
frames(host.stdout, (body) => {
  let out = body;
  if (fs.existsSync(quietFile)) {
    try {
      const a = JSON.parse(body.toString('utf8'));
      if (a?.data && 'pinTriesLeft' in a.data) {
        delete a.data.pinTriesLeft;
        out = Buffer.from(JSON.stringify(a), 'utf8');
      }
    } catch { /* passed on as it is */ }
  }
  process.stdout.write(frame(out));
});
process.stdin.on('end', () => host.stdin.end());
host.on('exit', (code) => process.exit(code ?? 1));
`, { mode: 0o755 });
  return {
    file,
    log,
    quietTriesFile,
    /** The actions logged so far, "getSignature handle" for one on a handle. */
    actions() {
      try {
        return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}
