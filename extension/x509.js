// Reads what the signing confirmation shows of a certificate (subject,
// issuer, validity) out of its DER. The certificate comes from the host, from
// the container the page named; nothing here trusts its lengths: a length that
// runs past its parent, an indefinite length, or a tag we do not expect gives
// null, and the window says the certificate could not be read.
'use strict';

globalThis.OrvexX509 = (() => {
  class DerError extends Error {}

  /** The element at `at` of `bytes`, not past `end`: { tag, start (of the value), end }. */
  function element(bytes, at, end) {
    if (at + 2 > end) throw new DerError('cut');
    const tag = bytes[at];
    // High tag numbers (0x1f) do not occur in the parts of a certificate we read.
    if ((tag & 0x1f) === 0x1f) throw new DerError('tag');
    let length = bytes[at + 1];
    let start = at + 2;
    if (length & 0x80) {
      const n = length & 0x7f;
      // 0x80 is BER's indefinite length, which DER forbids; 4 bytes is 4 GiB.
      if (n === 0 || n > 4 || start + n > end) throw new DerError('length');
      length = 0;
      for (let i = 0; i < n; i++) length = length * 256 + bytes[start + i];
      start += n;
    }
    if (start + length > end) throw new DerError('cut');
    return { tag, start, end: start + length };
  }

  function children(bytes, parent) {
    const out = [];
    for (let at = parent.start; at < parent.end;) {
      const child = element(bytes, at, parent.end);
      out.push(child);
      at = child.end;
    }
    return out;
  }

  function expect(el, tag) {
    if (el?.tag !== tag) throw new DerError('unexpected');
    return el;
  }

  const NAMES = {
    '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.42': 'GN', '2.5.4.5': 'serialNumber', '2.5.4.6': 'C',
    '2.5.4.7': 'L', '2.5.4.8': 'ST', '2.5.4.9': 'street', '2.5.4.10': 'O', '2.5.4.11': 'OU', '2.5.4.12': 'T',
    '1.2.840.113549.1.9.1': 'E', '0.9.2342.19200300.100.1.25': 'DC',
    // Russian qualified certificates name their holder by these numbers.
    '1.2.643.3.131.1.1': 'INN', '1.2.643.100.1': 'OGRN', '1.2.643.100.3': 'SNILS', '1.2.643.100.4': 'INNLE',
  };

  function oid(bytes, el) {
    const parts = [];
    let value = 0;
    for (let i = el.start; i < el.end; i++) {
      value = value * 128 + (bytes[i] & 0x7f);
      if (!(bytes[i] & 0x80)) {
        // The first number holds the first two arcs: 40 * a + b, with a at most 2.
        if (parts.length === 0) parts.push(...(value < 80 ? [Math.floor(value / 40), value % 40] : [2, value - 80]));
        else parts.push(value);
        value = 0;
      }
    }
    return parts.join('.');
  }

  const latin1 = (bytes, el) => String.fromCharCode(...bytes.subarray(el.start, el.end));

  function text(bytes, el) {
    const raw = bytes.subarray(el.start, el.end);
    switch (el.tag) {
      case 0x0c: return new TextDecoder('utf-8', { fatal: false }).decode(raw); // UTF8String
      case 0x1e: { // BMPString: UTF-16, big-endian
        let s = '';
        for (let i = 0; i + 1 < raw.length; i += 2) s += String.fromCharCode(raw[i] * 256 + raw[i + 1]);
        return s;
      }
      case 0x1c: { // UniversalString: UTF-32, big-endian
        let s = '';
        for (let i = 0; i + 3 < raw.length; i += 4) {
          const cp = ((raw[i] << 24) | (raw[i + 1] << 16) | (raw[i + 2] << 8) | raw[i + 3]) >>> 0;
          s += cp <= 0x10ffff ? String.fromCodePoint(cp) : '\ufffd';
        }
        return s;
      }
      case 0x13: case 0x16: case 0x12: case 0x14: case 0x1a: // Printable, IA5, Numeric, Teletex, Visible
        return latin1(bytes, el);
      default: return null;
    }
  }

  /** A Name as "CN=..., O=...", most specific first as it is written. */
  function name(bytes, el) {
    const parts = [];
    for (const rdn of children(bytes, expect(el, 0x30))) {
      for (const atv of children(bytes, expect(rdn, 0x31))) {
        const [type, value] = children(bytes, expect(atv, 0x30));
        const id = oid(bytes, expect(type, 0x06));
        const v = value ? text(bytes, value) : null;
        parts.push(`${NAMES[id] ?? id}=${v ?? '#'}`);
      }
    }
    return parts.join(', ');
  }

  function time(bytes, el) {
    const s = latin1(bytes, el);
    let m;
    if (el.tag === 0x17) m = /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)?Z$/.exec(s);
    else if (el.tag === 0x18) m = /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)?(?:\.\d+)?Z$/.exec(s);
    if (!m) throw new DerError('time');
    let year = Number(m[1]);
    // UTCTime's two digits: 50-99 are 19xx, 00-49 20xx.
    if (el.tag === 0x17) year += year >= 50 ? 1900 : 2000;
    return new Date(Date.UTC(year, Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0)));
  }

  /** { subject, issuer, notBefore, notAfter } of a DER certificate (Uint8Array), or null when it is not one. */
  function parseCertificate(bytes) {
    try {
      const cert = element(bytes, 0, bytes.length);
      if (cert.tag !== 0x30 || cert.end !== bytes.length) return null;
      const [tbs] = children(bytes, cert);
      const fields = children(bytes, expect(tbs, 0x30));
      // version [0] is there from v2 on.
      let i = fields[0]?.tag === 0xa0 ? 1 : 0;
      expect(fields[i++], 0x02); // serialNumber
      expect(fields[i++], 0x30); // signature algorithm
      const issuer = name(bytes, fields[i++]);
      const [notBefore, notAfter] = children(bytes, expect(fields[i++], 0x30));
      const subject = name(bytes, fields[i++]);
      return { subject, issuer, notBefore: time(bytes, notBefore), notAfter: time(bytes, notAfter) };
    } catch (e) {
      if (e instanceof DerError || e instanceof TypeError) return null;
      throw e;
    }
  }

  /** The same from the certificate's Base64, as the host sends it. */
  function parseCertificateBase64(b64) {
    let bin;
    try {
      bin = atob(String(b64));
    } catch {
      return null;
    }
    const bytes = new Uint8Array(bin.length);
    for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
    return parseCertificate(bytes);
  }

  return { parseCertificate, parseCertificateBase64 };
})();
