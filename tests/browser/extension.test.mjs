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
// The windows load the public suffix list beside common.js.
vm.runInNewContext(fs.readFileSync(path.join(extensionDir, 'public-suffixes.js'), 'utf8'), sandbox);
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

test('a host is shown by its registrable domain, which a look-alike prefix does not change', () => {
  const cases = [
    // The prefix that makes a deceptive host look like a bank's is not the site.
    ['bank.example.org.evil.test', 'evil.test'],
    ['login.sberbank.ru.secure-check.com', 'secure-check.com'],
    ['sign.example.org', 'example.org'],
    // Suffixes of more than one label, wildcard rules and their exceptions.
    ['a.b.example.co.uk', 'example.co.uk'],
    ['www.gosuslugi.msk.ru', 'gosuslugi.msk.ru'],
    ['x.y.kawasaki.jp', 'x.y.kawasaki.jp'], // *.kawasaki.jp: y.kawasaki.jp is a suffix
    ['www.city.kawasaki.jp', 'city.kawasaki.jp'], // !city.kawasaki.jp
    // Names a hosting company hands out are one site each.
    ['alice.github.io', 'alice.github.io'],
    // Internationalised names as the URL parser gives them (punycode).
    ['xn--80aswg.xn--p1ai', 'xn--80aswg.xn--p1ai'], // сайт.рф
    ['www.xn--80aswg.xn--p1ai', 'xn--80aswg.xn--p1ai'],
    // Case and a trailing dot name the same site.
    ['Login.Example.ORG.', 'example.org'],
    // A suffix itself, a name of one label, addresses: shown whole.
    ['co.uk', 'co.uk'], ['localhost', 'localhost'], ['127.0.0.1', '127.0.0.1'], ['[::1]', '[::1]'],
    ['', ''],
  ];
  for (const [host, site] of cases) assert.equal(C.registrableDomain(host), site, host);
});

test('a window is centred over the browser window, never off its top or left edge', () => {
  const browser = { left: 100, top: 50, width: 1200, height: 800 };
  const cases = [
    [browser, 520, 460, { left: 440, top: 220, width: 520, height: 460 }],
    // Larger than the browser window: its corner, not above or left of it.
    [{ left: 10, top: 20, width: 300, height: 200 }, 520, 460, { left: 10, top: 20, width: 520, height: 460 }],
    // A second screen left of the first has negative coordinates.
    [{ left: -1920, top: 0, width: 1920, height: 1080 }, 520, 460, { left: -1220, top: 310, width: 520, height: 460 }],
    // The browser window's place unknown (Wayland, none focused): the size only.
    [undefined, 520, 460, { width: 520, height: 460 }],
    [{ width: 1200, height: 800 }, 520, 460, { width: 520, height: 460 }],
  ];
  for (const [w, width, height, expected] of cases) {
    assert.deepEqual({ ...C.centredBounds(w, width, height) }, expected, JSON.stringify(w));
  }
});
