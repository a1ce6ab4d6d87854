// Just enough DER reading to show an X.509 certificate's names and validity.

const NAMES = {
  '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.5': 'serialNumber', '2.5.4.6': 'C', '2.5.4.7': 'L',
  '2.5.4.8': 'ST', '2.5.4.9': 'STREET', '2.5.4.10': 'O', '2.5.4.11': 'OU', '2.5.4.12': 'T',
  '2.5.4.42': 'G', '1.2.840.113549.1.9.1': 'E', '1.2.643.100.1': 'OGRN',
  '1.2.643.100.3': 'SNILS', '1.2.643.3.131.1.1': 'INN', '1.2.643.100.4': 'INNLE',
};

export class DerError extends Error {}

// One TLV at `pos`: tag byte, content start and end. Long tags and the
// indefinite length do not occur in DER certificates and are refused.
function readTlv(bytes, pos, end) {
  if (pos + 2 > end) throw new DerError('truncated element');
  const tag = bytes[pos];
  if ((tag & 0x1f) === 0x1f) throw new DerError('multi-byte tags are not supported');
  let len = bytes[pos + 1];
  let start = pos + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4) throw new DerError('unsupported length');
    if (start + n > end) throw new DerError('truncated length');
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + bytes[start + i];
    start += n;
  }
  if (start + len > end) throw new DerError('element runs past its parent');
  return { tag, start, end: start + len };
}

function children(bytes, tlv) {
  const list = [];
  for (let pos = tlv.start; pos < tlv.end;) {
    const child = readTlv(bytes, pos, tlv.end);
    list.push(child);
    pos = child.end;
  }
  return list;
}

function expect(tlv, tag, what) {
  if (!tlv || tlv.tag !== tag) throw new DerError(`${what} expected`);
  return tlv;
}

function decodeOid(bytes, tlv) {
  const parts = [];
  let value = 0;
  for (let i = tlv.start; i < tlv.end; i++) {
    value = value * 128 + (bytes[i] & 0x7f);
    if (!(bytes[i] & 0x80)) {
      if (parts.length === 0) {
        const first = value < 80 ? Math.floor(value / 40) : 2;
        parts.push(first, value - first * 40);
      } else {
        parts.push(value);
      }
      value = 0;
    }
  }
  return parts.join('.');
}

function decodeString(bytes, tlv) {
  const body = bytes.subarray(tlv.start, tlv.end);
  switch (tlv.tag) {
    case 0x0c: return new TextDecoder('utf-8').decode(body);          // UTF8String
    case 0x1e: return new TextDecoder('utf-16be').decode(body);       // BMPString
    case 0x1c: {                                                      // UniversalString
      let s = '';
      for (let i = 0; i + 3 < body.length; i += 4) {
        s += String.fromCodePoint(((body[i] << 24) | (body[i + 1] << 16) | (body[i + 2] << 8) |
                                   body[i + 3]) >>> 0);
      }
      return s;
    }
    default: return new TextDecoder('latin1').decode(body);           // Printable, IA5, Numeric, Teletex
  }
}

function decodeName(bytes, tlv) {
  const attrs = [];
  for (const rdn of children(bytes, expect(tlv, 0x30, 'Name'))) {
    for (const atv of children(bytes, expect(rdn, 0x31, 'RDN'))) {
      const [oid, value] = children(bytes, expect(atv, 0x30, 'attribute'));
      const type = decodeOid(bytes, expect(oid, 0x06, 'attribute type'));
      attrs.push({ oid: type, type: NAMES[type] ?? type, value: decodeString(bytes, value) });
    }
  }
  return attrs;
}

function decodeTime(bytes, tlv) {
  if (!tlv) throw new DerError('time expected');
  const text = new TextDecoder('latin1').decode(bytes.subarray(tlv.start, tlv.end));
  let m;
  if (tlv.tag === 0x17) {       // UTCTime YYMMDDHHMMSSZ; years below 50 are 20xx
    m = /^(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(text);
    if (!m) throw new DerError('bad UTCTime');
    const yy = Number(m[1]);
    m[1] = String(yy < 50 ? 2000 + yy : 1900 + yy);
  } else if (tlv.tag === 0x18) { // GeneralizedTime YYYYMMDDHHMMSSZ
    m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(text);
    if (!m) throw new DerError('bad GeneralizedTime');
  } else {
    throw new DerError('time expected');
  }
  return new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]),
                           Number(m[5]), Number(m[6])));
}

export function nameToString(attrs) {
  return attrs.map((a) => `${a.type}=${a.value}`).join(', ');
}

/** The subject, issuer, serial number and validity of a DER certificate. */
export function parseCertificate(der) {
  const bytes = der instanceof Uint8Array ? der : new Uint8Array(der);
  const cert = expect(readTlv(bytes, 0, bytes.length), 0x30, 'Certificate');
  if (cert.end !== bytes.length) throw new DerError('trailing bytes after the certificate');
  const tbs = children(bytes, expect(children(bytes, cert)[0], 0x30, 'TBSCertificate'));
  let i = tbs[0] && tbs[0].tag === 0xa0 ? 1 : 0; // explicit version
  const serial = expect(tbs[i++], 0x02, 'serial number');
  i++; // signature algorithm
  const issuer = decodeName(bytes, tbs[i++]);
  const validity = children(bytes, expect(tbs[i++], 0x30, 'Validity'));
  const subject = decodeName(bytes, tbs[i++]);
  const hex = Array.from(bytes.subarray(serial.start, serial.end),
                         (b) => b.toString(16).padStart(2, '0')).join('');
  return {
    serialNumber: hex,
    issuer,
    subject,
    notBefore: decodeTime(bytes, validity[0]),
    notAfter: decodeTime(bytes, validity[1]),
  };
}

export function base64ToBytes(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
