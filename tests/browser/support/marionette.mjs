// A small client of Firefox's Marionette protocol (WebDriver commands over a
// TCP socket, each message "<length>:<json>"), enough to find a window by its
// URL and run a script in it: how the Firefox tests press the buttons of the
// extension's own windows.
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './env.mjs';

/** Prefs that start Marionette on a free port; Firefox writes the port to the profile. */
export const MARIONETTE_PREFS = { 'marionette.port': 0 };

export async function connectMarionette(profile, timeoutMs = 60000) {
  const portFile = path.join(profile, 'MarionetteActivePort');
  const port = Number(await waitFor(() => {
    try { return fs.readFileSync(portFile, 'utf8').trim() || null; } catch { return null; }
  }, timeoutMs, 'Firefox to start Marionette'));
  const socket = net.connect(port, '127.0.0.1');
  let buffer = Buffer.alloc(0);
  const waiting = new Map();
  let hello;
  const helloSeen = new Promise((resolve) => { hello = resolve; });
  let nextId = 1;

  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const colon = buffer.indexOf(':');
      if (colon < 0) return;
      const length = Number(buffer.subarray(0, colon).toString());
      if (buffer.length < colon + 1 + length) return;
      const msg = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString('utf8'));
      buffer = buffer.subarray(colon + 1 + length);
      if (!Array.isArray(msg)) {
        hello(msg);
        continue;
      }
      const [, id, error, result] = msg;
      const w = waiting.get(id);
      waiting.delete(id);
      if (!w) continue;
      if (error) w.reject(new Error(`${error.error}: ${error.message}`));
      else w.resolve(result);
    }
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  await helloSeen;

  const command = (name, params = {}, timeout = 30000) => new Promise((resolve, reject) => {
    const id = nextId++;
    const timer = setTimeout(() => {
      waiting.delete(id);
      reject(new Error(`Marionette ${name} got no answer`));
    }, timeout);
    waiting.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    const body = Buffer.from(JSON.stringify([0, id, name, params]), 'utf8');
    socket.write(`${body.length}:`);
    socket.write(body);
  });

  // Marionette reads the capabilities as they are, not in W3C's alwaysMatch.
  await command('WebDriver:NewSession', { acceptInsecureCerts: true, timeouts: { script: 120000 } });

  const client = {
    command,
    /** Switches to the first window whose URL `matches`; resolves with its handle. */
    async switchToWindow(matches, timeoutMs = 20000) {
      return waitFor(async () => {
        const handles = await command('WebDriver:GetWindowHandles');
        for (const handle of handles) {
          await command('WebDriver:SwitchToWindow', { handle, focus: false });
          const { value } = await command('WebDriver:GetCurrentURL');
          if (matches(value)) return handle;
        }
        return null;
      }, timeoutMs, 'the window');
    },
    /** Runs `script` (a function body) in the current window; resolves with its return value. */
    async run(script, args = []) {
      return (await command('WebDriver:ExecuteScript', { script, args })).value;
    },
    /** Runs an async function body that ends with `resolve(value)` (the last argument). */
    async runAsync(script, args = []) {
      return (await command('WebDriver:ExecuteAsyncScript', { script, args }, 125000)).value;
    },
    async navigate(url) {
      await command('WebDriver:Navigate', { url });
    },
    close() {
      socket.destroy();
    },
  };
  return client;
}
