// Pieces shared by the background, the content script and the extension's own
// pages: message names, limits, the UTF-8 length the browser measures a
// request by, which origins may ever be allowed, and how the windows put
// their texts and origins on screen.
'use strict';

globalThis.OrvexCommon = (() => {
  // Chromium refuses to hand a host a message of 64 MiB or more.
  const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
  // A file's Base64 may come ahead of its request in pieces of at most this
  // many characters; an upload that gets no piece and no request for this long
  // is dropped, and its memory with it.
  const MAX_PIECE_CHARS = 8 * 1024 * 1024;
  const UPLOAD_IDLE_MS = 60 * 1000;
  // What the content script tells a page it understands beyond the first version.
  const FEATURES = Object.freeze(['contentPieces']);

  // Base64 alphabet, at most two '=' of padding at the end. Such text is
  // ASCII, so its length is its UTF-8 length. A loop over a table: twice as
  // fast as the regular expression on a piece of megabytes.
  const BASE64_CHARS = new Uint8Array(128);
  for (const c of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/') {
    BASE64_CHARS[c.charCodeAt(0)] = 1;
  }
  function isBase64Piece(text) {
    let end = text.length;
    while (end > 0 && text.charCodeAt(end - 1) === 0x3d) end--;
    if (text.length - end > 2) return false;
    for (let i = 0; i < end; i++) {
      const c = text.charCodeAt(i);
      if (c > 0x7f || BASE64_CHARS[c] === 0) return false;
    }
    return true;
  }

  function utf8Length(text) {
    let n = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
               (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }

  // Plain http is only accepted from the machine itself, for development.
  const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

  /** The origin of a URL or origin text, or null when it has none (opaque, not a URL). */
  function originOf(text) {
    try {
      const u = new URL(text);
      return u.origin === 'null' ? null : u.origin;
    } catch {
      return null;
    }
  }

  /** Whether an origin may be allowed at all: https, or http on the loopback names. */
  function isEligibleOrigin(origin) {
    let u;
    try {
      u = new URL(origin);
    } catch {
      return false;
    }
    if (u.origin === 'null' || u.origin !== origin) return false;
    if (u.protocol === 'https:') return true;
    return u.protocol === 'http:' && LOOPBACK_HOSTS.has(u.hostname);
  }

  // A host names the same machine with a trailing dot ("old.example.org.")
  // and in any case; the administrator's lists are compared without either.
  function normalHost(host) {
    return host.toLowerCase().replace(/\.+$/, '');
  }

  // The "*." of a host pattern stands for one label while the URL parser reads the rest.
  const WILDCARD_LABEL = 'orvex-any-subdomain';

  /** A list entry as { protocol, host, port, namedPort, wildcard }, or null when it is none. */
  function parsePolicyEntry(entry) {
    if (typeof entry !== 'string') return null;
    const e = entry.trim().replace(/\/+$/, '');
    const authority = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/i.exec(e)?.[1];
    if (authority === undefined) return null;
    const wildcard = authority.startsWith('*.');
    let u;
    try {
      u = new URL(wildcard ? e.replace('*.', `${WILDCARD_LABEL}.`) : e);
    } catch {
      return null;
    }
    if (u.protocol !== 'https:' && u.protocol !== 'http:') return null;
    let host = normalHost(u.hostname);
    if (wildcard) {
      if (!host.startsWith(`${WILDCARD_LABEL}.`)) return null;
      host = host.slice(WILDCARD_LABEL.length + 1);
    }
    if (!host || host.includes('*')) return null;
    // "https://x:443" names the port though the parser drops it as the default.
    const namedPort = /:\d+$/.test(authority);
    return { protocol: u.protocol, host, port: u.port, namedPort, wildcard };
  }

  /**
   * Whether `origin` matches one entry of an administrator's list: an origin
   * ("https://sign.example.org", "https://sign.example.org:8443"), or a host
   * pattern "https://*.example.org" that matches the host and its subdomains.
   * Hosts match without regard to case or a trailing dot. An entry without a
   * port matches the scheme's default port only, unless `anyPort` (the
   * blocklist: a blocked host stays blocked on every port it answers on).
   */
  function matchesPolicyEntry(origin, entry, { anyPort = false } = {}) {
    const p = parsePolicyEntry(entry);
    if (!p) return false;
    let u;
    try {
      u = new URL(origin);
    } catch {
      return false;
    }
    if (u.origin === 'null' || u.protocol !== p.protocol) return false;
    if (!(anyPort && !p.namedPort) && u.port !== p.port) return false;
    const host = normalHost(u.hostname);
    return host === p.host || (p.wildcard && host.endsWith(`.${p.host}`));
  }

  /** The origin split for showing: scheme, host (punycode as the URL parser gives it), port. */
  function describeOrigin(origin) {
    try {
      const u = new URL(origin);
      const scheme = u.protocol.slice(0, -1);
      const port = u.port || (scheme === 'https' ? '443' : '80');
      return { origin, scheme, host: u.hostname, port, defaultPort: !u.port };
    } catch {
      return { origin, scheme: '', host: origin, port: '', defaultPort: true };
    }
  }

  // --- What the extension's windows show --------------------------------

  const i18nApi = () => (globalThis.browser ?? globalThis.chrome)?.i18n;

  /**
   * The message `key` of the browser's language (English where the extension
   * has none), with `subs` for its placeholders. A key missing from the
   * messages shows as itself, so the gap is seen rather than left blank.
   */
  function t(key, ...subs) {
    const text = i18nApi()?.getMessage(key, subs.map(String));
    return text || key;
  }

  // Which attribute each data-i18n-* attribute fills.
  const I18N_ATTRIBUTES = ['aria-label', 'title', 'placeholder', 'alt'];

  /**
   * Fills `root`'s elements from their data-i18n (text) and data-i18n-<attr>
   * (aria-label, title, placeholder, alt) keys, and the document's language
   * from the messages used, so a screen reader speaks them in it.
   */
  function applyI18n(root = document) {
    for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const attr of I18N_ATTRIBUTES) {
      const data = `data-i18n-${attr}`;
      for (const el of root.querySelectorAll(`[${data}]`)) el.setAttribute(attr, t(el.getAttribute(data)));
    }
    const doc = root.ownerDocument ?? root;
    if (doc.documentElement) doc.documentElement.lang = t('localeCode');
  }

  let suffixRules = null;
  function publicSuffixRules() {
    if (suffixRules === null) {
      // public-suffixes.js, which only the windows load (content scripts need no 100 KiB list).
      const words = globalThis.OrvexPublicSuffixes;
      suffixRules = new Set(typeof words === 'string' ? words.split(' ') : []);
    }
    return suffixRules;
  }

  const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;

  /**
   * The registrable domain of `host` (as the URL parser gives it: lower case,
   * punycode): its public suffix and one label more, "example.co.uk" of
   * "a.b.example.co.uk". The host itself for an IP address, a one-label name
   * ("localhost") or a public suffix (nobody else registers under it). Without
   * the public suffix list loaded every name counts as having a one-label
   * suffix, which is wrong for "co.uk" and the like: the windows load the list.
   */
  function registrableDomain(host) {
    const h = normalHost(String(host ?? ''));
    if (!h || h.startsWith('[') || IPV4.test(h) || !h.includes('.')) return h;
    const labels = h.split('.');
    const rules = publicSuffixRules();
    // The longest rule that matches wins; an exception ("!city.kawasaki.jp")
    // ends the suffix one label below itself. No rule: the last label ("*").
    let suffixLength = 1;
    for (let i = 0; i < labels.length; i++) {
      const name = labels.slice(i).join('.');
      if (rules.has(`!${name}`)) {
        suffixLength = labels.length - i - 1;
        break;
      }
      if (rules.has(name) || (i + 1 < labels.length && rules.has(`*.${labels.slice(i + 1).join('.')}`))) {
        suffixLength = labels.length - i;
        break;
      }
    }
    if (suffixLength >= labels.length) return h;
    return labels.slice(labels.length - suffixLength - 1).join('.');
  }

  /**
   * Fills `el` with `origin` as the windows show it: the registrable domain
   * emphasised (<strong>), and line breaks allowed only before a dot, after
   * "://" and before the port (<wbr>), so that a long host wraps at its labels
   * and never splits one across lines. The element's text stays the origin.
   */
  function renderOrigin(el, origin) {
    const doc = el.ownerDocument;
    el.replaceChildren();
    let u = null;
    try {
      u = new URL(origin);
    } catch { /* shown as it is */ }
    if (!u || u.origin === 'null') {
      el.textContent = String(origin);
      return;
    }
    // "example.org." names the same site as "example.org"; its dot is kept on screen.
    const host = u.hostname.replace(/\.+$/, '');
    const site = registrableDomain(host);
    const sub = host.slice(0, host.length - site.length).replace(/\.$/, '');
    const labelled = (text, parent) => {
      text.split('.').forEach((part, i) => {
        if (i > 0) parent.append(doc.createElement('wbr'), '.');
        parent.append(part);
      });
    };
    const scheme = doc.createElement('span');
    scheme.className = 'origin-scheme';
    scheme.textContent = `${u.protocol}//`;
    el.append(scheme, doc.createElement('wbr'));
    if (sub) {
      const rest = doc.createElement('span');
      rest.className = 'origin-sub';
      labelled(sub, rest);
      rest.append(doc.createElement('wbr'), '.');
      el.append(rest);
    }
    const strong = doc.createElement('strong');
    strong.className = 'origin-site';
    labelled(site, strong);
    el.append(strong, u.hostname.slice(host.length));
    if (u.port) el.append(doc.createElement('wbr'), `:${u.port}`);
  }

  /**
   * Where a window of `width` x `height` goes for chrome.windows.create:
   * centred over `browserWindow` (a windows.Window with left, top, width,
   * height), never left of or above its corner. Only the size when the
   * browser window's place is not known (none focused, or Wayland).
   */
  function centredBounds(browserWindow, width, height) {
    const size = { width: Math.round(width), height: Math.round(height) };
    const w = browserWindow;
    if (!w || ![w.left, w.top, w.width, w.height].every(Number.isFinite)) return size;
    return {
      ...size,
      left: Math.round(w.left + Math.max(0, (w.width - width) / 2)),
      top: Math.round(w.top + Math.max(0, (w.height - height) / 2)),
    };
  }

  return {
    REQUEST: 'orvex-data-signed-request',
    RESPONSE: 'orvex-data-signed-response',
    PING: 'orvex-data-signed-ping',
    PONG: 'orvex-data-signed-pong',
    STATUS: 'orvex-data-signed-status',
    CANCEL: 'orvex-data-signed-cancel',
    PROGRESS: 'orvex-data-signed-progress',
    PIECE: 'orvex-data-signed-content',
    MAX_REQUEST_BYTES,
    MAX_PIECE_CHARS,
    UPLOAD_IDLE_MS,
    FEATURES,
    isBase64Piece,
    utf8Length,
    originOf,
    isEligibleOrigin,
    matchesPolicyEntry,
    describeOrigin,
    t,
    applyI18n,
    registrableDomain,
    renderOrigin,
    centredBounds,
  };
})();
