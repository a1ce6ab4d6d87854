// The extension's rules for origins, in plain node: which origins may ever be
// allowed, and how an administrator's list entries match. A mistake here lets
// a foreign site in without a prompt, so the look-alikes are the cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { extensionDir } from './support/env.mjs';

const sandbox = { URL };
sandbox.globalThis = sandbox;
vm.runInNewContext(fs.readFileSync(path.join(extensionDir, 'common.js'), 'utf8'), sandbox);
const C = sandbox.OrvexCommon;

test('only https and the loopback names over http can be allowed', () => {
  const cases = [
    ['https://sign.example.org', true],
    ['https://sign.example.org:8443', true],
    ['http://localhost:8080', true],
    ['http://127.0.0.1:8080', true],
    ['http://[::1]:8080', true],
    ['http://sign.example.org', false],
    ['http://localhost.example.org', false],
    ['http://127.0.0.1.nip.io', false],
    ['http://127.0.0.2', false],
    ['ftp://localhost', false],
    ['file:///etc/passwd', false],
    ['null', false],
    ['https://sign.example.org/path', false], // not an origin
  ];
  for (const [origin, eligible] of cases) assert.equal(C.isEligibleOrigin(origin), eligible, origin);
});

test('a policy entry matches its origin, or a host and its subdomains, and nothing alike', () => {
  const cases = [
    ['https://sign.example.org', 'https://sign.example.org', true],
    ['https://sign.example.org', 'https://sign.example.org/', true],
    ['https://sign.example.org', 'https://SIGN.example.org', true],
    ['https://sign.example.org', 'https://sign.example.org:443', true],
    ['https://sign.example.org:8443', 'https://sign.example.org', false],
    ['http://sign.example.org', 'https://sign.example.org', false],
    ['https://a.intranet.example.org', 'https://*.intranet.example.org', true],
    ['https://a.b.intranet.example.org', 'https://*.intranet.example.org', true],
    ['https://intranet.example.org', 'https://*.intranet.example.org', true],
    ['https://evilintranet.example.org', 'https://*.intranet.example.org', false],
    ['https://intranet.example.org.evil.test', 'https://*.intranet.example.org', false],
    ['http://a.intranet.example.org', 'https://*.intranet.example.org', false],
    ['https://a.intranet.example.org:8443', 'https://*.intranet.example.org', false],
    ['https://a.intranet.example.org:8443', 'https://*.intranet.example.org:8443', true],
    // Names outside ASCII are compared in the punycode the URL parser gives.
    ['https://xn--80ak6aa92e.com', 'https://аррӏе.com', true],
    ['https://sign.example.org', 42, false],
    ['https://sign.example.org', '*', false],
  ];
  for (const [origin, entry, matches] of cases) {
    assert.equal(C.matchesPolicyEntry(origin, entry), matches, `${origin} against ${entry}`);
  }
});

test('a blocked host is blocked whatever its case, a trailing dot and the port', () => {
  const cases = [
    // [origin, entry, as an allowlist entry, as a blocklist entry]
    ['https://old.intranet.example.org.', 'https://old.intranet.example.org', true, true],
    ['https://OLD.intranet.example.org', 'https://old.intranet.example.org.', true, true],
    ['https://old.intranet.example.org:8443', 'https://old.intranet.example.org', false, true],
    ['https://old.intranet.example.org.:8443', 'https://old.intranet.example.org', false, true],
    ['https://a.intranet.example.org.:8443', 'https://*.intranet.example.org', false, true],
    ['https://intranet.example.org.', 'https://*.intranet.example.org.', true, true],
    // A port the entry names is the only one it matches, the default port named too.
    ['https://old.intranet.example.org:8443', 'https://old.intranet.example.org:9443', false, false],
    ['https://old.intranet.example.org:8443', 'https://old.intranet.example.org:443', false, false],
    ['https://old.intranet.example.org', 'https://old.intranet.example.org:443', true, true],
    // The scheme still counts, and a dot does not make another host.
    ['http://localhost:8080', 'https://localhost', false, false],
    ['https://old.intranet.example.org.evil.test', 'https://old.intranet.example.org', false, false],
    ['https://old.intranet.example.orgx', 'https://old.intranet.example.org.', false, false],
    ['https://a.b', 'https://*.', false, false],
  ];
  for (const [origin, entry, allowed, blocked] of cases) {
    assert.equal(C.matchesPolicyEntry(origin, entry), allowed, `${origin} allowed by ${entry}`);
    assert.equal(C.matchesPolicyEntry(origin, entry, { anyPort: true }), blocked, `${origin} blocked by ${entry}`);
  }
});

test('the UTF-8 length counts what the browser sends', () => {
  const cases = [['', 0], ['a', 1], ['я', 2], ['€', 3], ['😀', 4], ['\ud800', 3], ['a\udc00', 4]];
  for (const [text, bytes] of cases) assert.equal(C.utf8Length(text), bytes, JSON.stringify(text));
});

test('a piece of file content passes only as Base64 text, so its length is its bytes', () => {
  const cases = [
    ['', true], ['QUJD', true], ['QQ==', true], ['QUI=', true], ['+/09az', true],
    // Padding only at the end, and at most two.
    ['Q===', false], ['QQ==QUJD', false], ['=QUJD', false],
    // Whitespace, the URL-safe alphabet, anything outside ASCII.
    ['QU JD', false], ['QUJD\n', false], ['QU-_', false], ['QUJé', false],
    // Outside ASCII but the same low bits as an allowed letter ('A' is 0x41).
    ['QU\u0141D', false], ['QU\u00c1D', false],
  ];
  for (const [text, ok] of cases) assert.equal(C.isBase64Piece(text), ok, JSON.stringify(text));
});

test('the managed schema and the policy examples agree on the members', () => {
  const schema = JSON.parse(fs.readFileSync(path.join(extensionDir, 'managed_schema.json'), 'utf8'));
  const members = Object.keys(schema.properties).sort();
  const dir = path.join(extensionDir, 'policy');
  const chromium = JSON.parse(fs.readFileSync(path.join(dir, 'chromium-managed-policy.json'), 'utf8'));
  const firefox = JSON.parse(fs.readFileSync(path.join(dir, 'firefox-policies.json'), 'utf8'));
  const storage = JSON.parse(fs.readFileSync(path.join(dir, 'firefox-managed-storage.json'), 'utf8'));
  for (const data of [Object.values(chromium['3rdparty'].extensions)[0],
                      firefox.policies['3rdparty'].Extensions['data-signed@orvex.org'], storage.data]) {
    assert.deepEqual(Object.keys(data).sort(), members);
    for (const m of members) {
      if (schema.properties[m].type === 'array') assert.ok(data[m].every((e) => typeof e === 'string'));
      else assert.equal(typeof data[m], schema.properties[m].type);
    }
  }
});
