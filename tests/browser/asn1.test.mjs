// The demo page's certificate reader against certificates made by openssl.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DerError, nameToString, parseCertificate } from '../../demo/asn1.js';

function makeCert(dir, name, subject, days) {
  const der = path.join(dir, `${name}.der`);
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-utf8',
                                  '-keyout', path.join(dir, `${name}.key`), '-subj', subject,
                                  '-days', String(days), '-outform', 'DER', '-out', der],
                      { timeout: 60000 });
  assert.equal(r.status, 0, String(r.stderr));
  return fs.readFileSync(der);
}

// openssl's own reading of the validity, e.g. "notAfter=Jan  1 00:00:00 2061 GMT".
function opensslDates(der) {
  const r = spawnSync('openssl', ['x509', '-inform', 'DER', '-noout', '-dates'], { input: der });
  const dates = {};
  for (const line of String(r.stdout).trim().split('\n')) {
    const [k, v] = line.split('=');
    dates[k] = new Date(v.replace(' GMT', ' UTC'));
  }
  return dates;
}

test('subject, issuer and validity are read as openssl reads them', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-asn1-'));
  try {
    const cases = [
      { name: 'utf8', subject: '/CN=Иван Тестов/O=Orvex/C=RU', days: 30,
        text: 'CN=Иван Тестов, O=Orvex, C=RU' },
      // Dates from 2050 on are GeneralizedTime, earlier ones UTCTime.
      { name: 'far', subject: '/CN=Long lived/emailAddress=a@example.org', days: 20000,
        text: 'CN=Long lived, E=a@example.org' },
    ];
    for (const c of cases) {
      const der = makeCert(dir, c.name, c.subject, c.days);
      const cert = parseCertificate(der);
      assert.equal(nameToString(cert.subject), c.text, c.name);
      assert.equal(nameToString(cert.issuer), c.text, c.name);
      const dates = opensslDates(der);
      assert.equal(cert.notBefore.getTime(), dates.notBefore.getTime(), c.name);
      assert.equal(cert.notAfter.getTime(), dates.notAfter.getTime(), c.name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('damaged DER is refused with a DerError, never read past its end', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-asn1-'));
  try {
    const der = makeCert(dir, 'c', '/CN=x', 1);
    const cases = [
      ['empty', Buffer.alloc(0)],
      ['cut in the middle', der.subarray(0, der.length >> 1)],
      ['cut by one byte', der.subarray(0, der.length - 1)],
      ['trailing byte', Buffer.concat([der, Buffer.from([0])])],
      ['not a sequence', Buffer.from([0x04, 0x01, 0x00])],
    ];
    for (const [name, bytes] of cases) {
      assert.throws(() => parseCertificate(bytes), DerError, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
