// The confirmation window's certificate reader, in plain node: what it shows of
// certificates openssl makes (names in UTF-8, BMP and printable strings, dates
// as UTCTime and GeneralizedTime), and that a cut or forged DER gives null
// rather than a wrong name or an exception in the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { extensionDir, openssl } from './support/env.mjs';

const sandbox = { atob, TextDecoder, Uint8Array, Date, Error, TypeError };
sandbox.globalThis = sandbox;
vm.runInNewContext(fs.readFileSync(path.join(extensionDir, 'x509.js'), 'utf8'), sandbox);
const { parseCertificate, parseCertificateBase64 } = sandbox.OrvexX509;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-x509-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

/** A self-signed certificate from openssl (DER); `args` after the usual ones. */
function makeCert(name, args) {
  const out = path.join(dir, `${name}.der`);
  const r = openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                     '-keyout', path.join(dir, `${name}.key`), '-outform', 'DER', '-out', out, ...args]);
  if (r.status !== 0) throw new Error(`openssl req: ${r.stderr}`);
  return new Uint8Array(fs.readFileSync(out));
}

test('subject, issuer and validity read as openssl wrote them', () => {
  const cases = [
    { name: 'UTF-8 names, UTCTime', args: ['-utf8', '-subj', '/CN=Иван Тестов/O=Orvex/C=RU', '-days', '30'],
      subject: 'CN=Иван Тестов, O=Orvex, C=RU', days: 30 },
    // string_mask "default" lets openssl write what is not Latin-1 as a BMPString.
    { name: 'BMP strings, two values in one RDN', args: ['-utf8', '-multivalue-rdn', '-subj', '/CN=Ω тест/OU=a+OU=b',
                                                         '-days', '1', '-config', writeConfig('bmp', 'default')],
      subject: 'CN=Ω тест, OU=a, OU=b', days: 1 },
    // After 2049 the dates are GeneralizedTime.
    { name: 'GeneralizedTime', args: ['-subj', '/CN=long/emailAddress=a@b.test', '-days', '20000'],
      subject: 'CN=long, E=a@b.test', days: 20000 },
  ];
  for (const c of cases) {
    const cert = parseCertificate(makeCert(c.name.replace(/\W/g, ''), c.args));
    assert.ok(cert, c.name);
    assert.equal(cert.subject, c.subject, c.name);
    assert.equal(cert.issuer, c.subject, c.name);
    const span = (cert.notAfter - cert.notBefore) / 86400000;
    assert.equal(Math.round(span), c.days, c.name);
    assert.ok(Math.abs(cert.notBefore - Date.now()) < 3600000, `${c.name}: ${cert.notBefore}`);
  }
});

function writeConfig(name, stringMask) {
  const file = path.join(dir, `${name}.cnf`);
  fs.writeFileSync(file, `[req]\ndistinguished_name = dn\nstring_mask = ${stringMask}\n[dn]\n`);
  return file;
}

test('a cut, padded or forged DER gives null', () => {
  const good = makeCert('forged', ['-subj', '/CN=forged', '-days', '1']);
  const withLength = (at, bytes) => {
    const b = Uint8Array.from(good);
    b.set(bytes, at);
    return b;
  };
  const cases = [
    ['empty', new Uint8Array(0)],
    ['cut in the middle', good.subarray(0, good.length >> 1)],
    ['one byte short', good.subarray(0, good.length - 1)],
    ['a byte after the end', Uint8Array.from([...good, 0])],
    // The outer SEQUENCE claims 4 GiB, or BER's indefinite length.
    ['a length past the end', withLength(1, [0x84, 0xff, 0xff, 0xff, 0xff])],
    ['an indefinite length', withLength(1, [0x80])],
    ['not a SEQUENCE', withLength(0, [0x31])],
  ];
  for (const [name, bytes] of cases) assert.equal(parseCertificate(bytes), null, name);
  assert.equal(parseCertificateBase64('not base64!'), null);
  assert.ok(parseCertificateBase64(Buffer.from(good).toString('base64')));
});
