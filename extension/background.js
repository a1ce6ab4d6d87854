// The trust boundary between web pages and the signing host. The host trusts
// whoever speaks to it, so nothing reaches it for an origin the user (or the
// administrator) has not allowed; files come by download, never by a path the
// page names; the PIN can be typed where the page cannot read it; and what the
// host echoes back is cleaned before the page sees it.
//
// One host process per frame document, so that a provider handle opened by one
// request serves the next ones, as the host keeps its contexts for the life of
// its connection.
'use strict';

if (typeof importScripts === 'function' && !globalThis.OrvexCommon) importScripts('common.js');

const api = globalThis.browser ?? globalThis.chrome;
const C = globalThis.OrvexCommon;

const HOST_NAME = 'org.orvex.data_signed';
const DEFAULT_TIMEOUT_MS = 5 * 60 * 1000;
const MIN_TIMEOUT_MS = 1000;
const MAX_TIMEOUT_MS = 30 * 60 * 1000;
// A page that opens forty frames must not start forty hosts.
const MAX_HOSTS_PER_ORIGIN = 4;
// After n wrong PINs an origin's next request with a PIN waits 2^(n-1) s, at most a minute.
const PIN_DELAY_BASE_MS = 1000;
const PIN_DELAY_MAX_MS = 60 * 1000;
// What a wrong PIN answers: the provider's "wrong PIN", or, when the host goes on
// to the container's other key after the PIN failed, "key does not exist".
const WRONG_PIN = /^Error 0x(8010006B|8009000D) /;
// A container that took too many wrong PINs, which no PIN opens any more.
const BLOCKED_PIN = /^Error 0x8010006C /;
// The most documents one batch signs under one confirmation.
const MAX_BATCH_ITEMS = 100;
const STATUS_CACHE_MS = 10 * 1000;
const STATUS_PROBE_MS = 900;
// "Last use" is written at most this often per site.
const LAST_USE_STEP_MS = 60 * 1000;
// A page may send at most this many files ahead of their requests at once.
const MAX_UPLOADS = 8;
// All the frames of one tab together may hold at most this much file content
// ahead of its requests: two requests of the largest size.
const MAX_TAB_UPLOAD_CHARS = 2 * 64 * 1024 * 1024;
// A document sent in pieces goes on to the host piece by piece: the page may
// have this many pieces past the last one the host acknowledged, so memory
// stays a few pieces deep in the page, here and in the host, whatever the size.
const DOCUMENT_WINDOW = 4;
// The host takes pieces of at most 4 MiB of bytes: their Base64, padded.
const MAX_DOCUMENT_PIECE_CHARS = 4 * Math.ceil((4 * 1024 * 1024) / 3);
const PASSWORD_ACTIONS = new Set(['openCryptoProvider', 'getCertificate', 'getSignature']);
// The host's JSON reader gives up on text nested deeper than this (the root
// object is level 1) and then sends no answer at all.
const MAX_JSON_DEPTH = 512;
// A file signed by URL may have at most this many bytes, unless the
// administrator's policy (maxDownloadBytes) says otherwise.
const DEFAULT_MAX_DOWNLOAD_BYTES = 2 * 1024 * 1024 * 1024;
// Downloads of one origin at once; the others wait for their turn.
const MAX_DOWNLOADS_PER_ORIGIN = 2;
// How often a running download is looked at (size limit, progress).
const DOWNLOAD_POLL_MS = 100;
const PROGRESS_STEP_MS = 500;
// The name every file we download gets, so that what a killed browser left behind can be found.
const DOWNLOAD_PREFIX = 'orvex-data-signed-';
const DOWNLOAD_NAME = /^orvex-data-signed-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.bin$/;

class RequestError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function clampTimeout(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return DEFAULT_TIMEOUT_MS;
  return Math.min(MAX_TIMEOUT_MS, Math.max(MIN_TIMEOUT_MS, ms));
}

function randomId() {
  return crypto.randomUUID();
}

// ---------------------------------------------------------------------------
// Stored decisions. "Always allow" lives in the background's own IndexedDB:
// storage.local can be written from the content scripts' world, so a
// compromised renderer could allow its own origin there. What holds for one
// page's life (allow once), a denial (ten minutes, for the origin) and the
// wrong-PIN counters live in storage.session, which content scripts cannot
// reach and which outlives a stopped service worker but not the browser.

const SITE_PREFIX = 'site:';
const DB_NAME = 'orvex-grants';
const SITES = 'sites';
const META = 'meta';

function idbResult(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

let dbOpening = null;

function openDb() {
  dbOpening ??= new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => {
      req.result.createObjectStore(SITES, { keyPath: 'origin' });
      req.result.createObjectStore(META);
    };
    req.onsuccess = () => {
      const db = req.result;
      // Deleted or upgraded elsewhere: the next use opens it again.
      db.onversionchange = () => { db.close(); dbOpening = null; };
      db.onclose = () => { dbOpening = null; };
      resolve(db);
    };
    req.onerror = () => reject(req.error);
  }).then(migrateGrants).catch((e) => {
    dbOpening = null;
    throw e;
  });
  return dbOpening;
}

/** Runs `work(sites, meta)` in one transaction; resolves with its value once committed. */
async function inGrants(mode, work) {
  const db = await openDb();
  const t = db.transaction([SITES, META], mode);
  const done = new Promise((resolve, reject) => {
    t.oncomplete = resolve;
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error ?? new Error('The transaction was aborted.'));
  });
  const value = await work(t.objectStore(SITES), t.objectStore(META));
  await done;
  return value;
}

// The grants an earlier version kept in storage.local are taken over once;
// what appears there afterwards is never read (it is removed).
async function migrateGrants(db) {
  const all = await api.storage.local.get(null);
  const old = Object.entries(all).filter(([k]) => k.startsWith(SITE_PREFIX));
  const t = db.transaction([SITES, META], 'readwrite');
  const done = new Promise((resolve, reject) => {
    t.oncomplete = resolve;
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error);
  });
  const meta = t.objectStore(META);
  const sites = t.objectStore(SITES);
  meta.get('migrated').onsuccess = (e) => {
    if (e.target.result) return;
    meta.put(true, 'migrated');
    for (const [k, v] of old) {
      const origin = k.slice(SITE_PREFIX.length);
      if (!C.isEligibleOrigin(origin)) continue;
      sites.put({ origin, allowedAt: typeof v?.allowedAt === 'number' ? v.allowedAt : Date.now(),
                  lastUsed: typeof v?.lastUsed === 'number' ? v.lastUsed : null });
    }
  };
  await done;
  if (old.length) await api.storage.local.remove(old.map(([k]) => k));
  return db;
}

function sitesChanged() {
  // The options page, when it is open, shows the list again.
  Promise.resolve(api.runtime.sendMessage({ kind: 'sites-changed' })).catch(() => {});
}

async function getSite(origin) {
  const site = await inGrants('readonly', (sites) => idbResult(sites.get(origin)));
  return site ? { allowedAt: site.allowedAt, lastUsed: site.lastUsed } : null;
}

async function allowSite(origin) {
  await inGrants('readwrite', (sites) => { sites.put({ origin, allowedAt: Date.now(), lastUsed: null }); });
  sitesChanged();
}

async function removeSite(origin) {
  await inGrants('readwrite', (sites) => { sites.delete(origin); });
  sitesChanged();
}

function listSites() {
  return inGrants('readonly', (sites) => idbResult(sites.getAll()));
}

const lastUseWritten = new Map(); // origin -> time last written

async function noteUse(origin) {
  const now = Date.now();
  if (now - (lastUseWritten.get(origin) ?? 0) < LAST_USE_STEP_MS) return;
  lastUseWritten.set(origin, now);
  await inGrants('readwrite', async (sites) => {
    const site = await idbResult(sites.get(origin));
    if (site) sites.put({ ...site, lastUsed: now });
  });
}

// Denied (or the window dismissed): no new prompt for the origin, in any page,
// for this long.
const DENIAL_MS = 10 * 60 * 1000;
const denialKey = (origin) => `denied:${origin}`;

async function deniedUntil(origin) {
  const key = denialKey(origin);
  const until = (await api.storage.session.get(key))[key];
  return typeof until === 'number' && until > Date.now() ? until : 0;
}

function noteDenial(origin) {
  return api.storage.session.set({ [denialKey(origin)]: Date.now() + DENIAL_MS });
}

function pageKey(tabId, topToken) {
  return `page:${tabId}:${topToken ?? 'none'}`;
}

async function getPage(key) {
  const page = (await api.storage.session.get(key))[key];
  return { once: [], prompted: [], ...page };
}

// One change of a page's record at a time: two prompts of one page must not
// each write back what they read before the other wrote.
const pageUpdates = new Map(); // key -> promise of the last update

function updatePage(key, change) {
  const run = (pageUpdates.get(key) ?? Promise.resolve()).catch(() => {}).then(async () => {
    const page = await getPage(key);
    change(page);
    await api.storage.session.set({ [key]: page });
  });
  pageUpdates.set(key, run);
  run.finally(() => { if (pageUpdates.get(key) === run) pageUpdates.delete(key); }).catch(() => {});
  return run;
}

async function forgetTab(tabId, keepKey = null) {
  const all = await api.storage.session.get(null);
  const gone = Object.keys(all).filter((k) => k.startsWith(`page:${tabId}:`) && k !== keepKey);
  if (gone.length) await api.storage.session.remove(gone);
}

api.tabs.onRemoved.addListener((tabId) => { forgetTab(tabId).catch(() => {}); });

async function managedPolicy() {
  const list = (v) => (Array.isArray(v) ? v : []);
  try {
    const p = await api.storage.managed.get(['allowedSites', 'blockedSites', 'silentSigningSites']);
    return { allowed: list(p?.allowedSites), blocked: list(p?.blockedSites), silent: list(p?.silentSigningSites) };
  } catch {
    // No policy installed (Firefox says so with an error).
    return { allowed: [], blocked: [], silent: [] };
  }
}

/** Whether the administrator lets `origin` sign without the confirmation window. */
async function signsSilently(origin) {
  return (await managedPolicy()).silent.some((e) => C.matchesPolicyEntry(origin, e));
}

/** What a request from `origin` in the page `key` meets now. */
async function siteState(origin, key) {
  if (!origin || !C.isEligibleOrigin(origin)) return 'refused';
  const policy = await managedPolicy();
  // A blocked host stays blocked on every port, unless the entry names one.
  if (policy.blocked.some((e) => C.matchesPolicyEntry(origin, e, { anyPort: true }))) return 'refused';
  if (policy.allowed.some((e) => C.matchesPolicyEntry(origin, e))) return 'allowed';
  if (await getSite(origin)) return 'allowed';
  if (await deniedUntil(origin)) return 'denied';
  const page = await getPage(key);
  if (page.once.includes(origin)) return 'allowed';
  return 'prompt';
}

// ---------------------------------------------------------------------------
// Extension windows: the consent prompt and the PIN prompt. Both are the
// extension's own pages, which no web page can draw over or script.

const windows = new Map(); // window id -> { onClosed }

api.windows.onRemoved.addListener((windowId) => {
  const w = windows.get(windowId);
  if (!w) return;
  windows.delete(windowId);
  w.onClosed();
});

async function openWindow(page, params, size, onClosed) {
  const url = api.runtime.getURL(`${page}?${new URLSearchParams(params)}`);
  // Over the browser window the user works in, not at the screen's corner.
  let bounds = size;
  try {
    bounds = C.centredBounds(await api.windows.getLastFocused({ windowTypes: ['normal'] }), size.width, size.height);
  } catch { /* no browser window to go over */ }
  const win = await api.windows.create({ url, type: 'popup', focused: true, ...bounds });
  windows.set(win.id, { onClosed });
  return win.id;
}

function closeWindow(windowId) {
  if (windowId === null || windowId === undefined) return;
  windows.delete(windowId);
  api.windows.remove(windowId).catch(() => {});
}

const ACTION_WORDS = {
  getListContainer: 'list the key containers of a cryptographic provider',
  getCertificate: 'read the certificate of a key container',
  openCryptoProvider: 'open a key container with its PIN',
  closeCryptoProvider: 'close a key container it opened',
  getSignature: 'sign a file with a key container',
};

// One prompt at a time per origin, and one consent window at a time per tab.
// A request of the prompt's own page waits for its answer; requests of other
// pages, or of other origins in that tab, wait for it to go and are then
// looked at again. A prompt lives only as long as some request waits for it:
// when the last one goes (cancelled, or its page navigated away or closed),
// the window closes and nothing is stored, so an answer can never apply to a
// page that is no longer there.
const prompts = new Map(); // origin -> prompt
const promptsById = new Map();
const tabPrompts = new Map(); // tab id -> prompt
// Origins other than the top page's own that may open a prompt in one page:
// an ad frame hopping subdomains gets no more windows than this.
const MAX_FRAME_ORIGINS_PROMPTING = 2;

/**
 * What the user decided for `entry`'s request: 'allowed', 'denied', 'refused',
 * 'inactive' (a prompt was needed, but the asking frame had no user
 * activation), 'capped' (too many origins prompted in this page), or 'gone'
 * (the request or its page went first).
 */
async function askConsent(session, entry, action, activated) {
  for (;;) {
    if (session.closed || entry.done) return 'gone';
    const state = await siteState(session.origin, session.pageKey);
    if (state !== 'prompt') return state;
    const page = await getPage(session.pageKey);
    if (session.closed || entry.done) return 'gone';
    // From here to startPrompt nothing waits, so no other request slips in between.
    const open = prompts.get(session.origin);
    if (open && open.pageKey === session.pageKey) return joinPrompt(open, entry);
    const inTab = tabPrompts.get(session.tabId);
    if (open || inTab) {
      await (open ?? inTab).done;
      continue;
    }
    if (!activated) return 'inactive';
    const foreign = page.prompted.filter((o) => o !== session.topOrigin);
    if (session.origin !== session.topOrigin && !foreign.includes(session.origin) &&
        foreign.length >= MAX_FRAME_ORIGINS_PROMPTING) {
      return 'capped';
    }
    const prompt = startPrompt(session, action);
    updatePage(session.pageKey, (p) => {
      if (!p.prompted.includes(session.origin)) p.prompted.push(session.origin);
    }).catch(() => {});
    return joinPrompt(prompt, entry);
  }
}

function joinPrompt(prompt, entry) {
  prompt.waiting.add(entry);
  entry.prompt = prompt;
  return prompt.done;
}

/** `entry` waits no more (cancelled, failed, its page gone); the last one to go takes the prompt with it. */
function leavePrompt(entry) {
  const prompt = entry.prompt;
  if (!prompt) return;
  entry.prompt = null;
  prompt.waiting.delete(entry);
  if (prompt.waiting.size === 0) decide(prompt, 'gone');
}

function startPrompt(session, action) {
  const prompt = {
    id: randomId(),
    origin: session.origin,
    topOrigin: session.topOrigin,
    pageKey: session.pageKey,
    tabId: session.tabId,
    action,
    waiting: new Set(),
    windowId: null,
    settled: false,
  };
  prompt.done = new Promise((resolve) => { prompt.resolve = resolve; });
  prompts.set(prompt.origin, prompt);
  promptsById.set(prompt.id, prompt);
  tabPrompts.set(prompt.tabId, prompt);
  openWindow('consent.html', { prompt: prompt.id }, { width: 560, height: 640 },
             () => decide(prompt, 'dismissed'))
    .then((id) => {
      prompt.windowId = id;
      if (prompt.settled) closeWindow(id);
    }, () => decide(prompt, 'failed'));
  return prompt;
}

async function decide(prompt, decision) {
  if (prompt.settled) return;
  prompt.settled = true;
  // Closed before anything is stored: a click arriving meanwhile finds no prompt.
  if (prompts.get(prompt.origin) === prompt) prompts.delete(prompt.origin);
  if (tabPrompts.get(prompt.tabId) === prompt) tabPrompts.delete(prompt.tabId);
  promptsById.delete(prompt.id);
  closeWindow(prompt.windowId);
  let result = 'gone';
  try {
    if (decision === 'always') {
      await allowSite(prompt.origin);
      result = 'allowed';
    } else if (decision === 'once') {
      await updatePage(prompt.pageKey, (p) => { if (!p.once.includes(prompt.origin)) p.once.push(prompt.origin); });
      result = 'allowed';
    } else if (decision === 'deny' || decision === 'dismissed') {
      result = 'denied';
      await noteDenial(prompt.origin);
    }
  } finally {
    prompt.resolve(result);
  }
}

// What a page wrote, to be shown in the extension's own window: labelled there
// as the site's words, without control and direction-changing characters
// (which could reorder what the user reads) and cut short, so it cannot pass
// for the extension's own text.
const SITE_TEXT_MAX = 80;

function siteText(value) {
  if (typeof value !== 'string') return '';
  const text = value.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]+/gu, ' ').replace(/\s+/g, ' ').trim();
  const chars = [...text];
  return chars.length > SITE_TEXT_MAX ? `${chars.slice(0, SITE_TEXT_MAX - 1).join('')}…` : text;
}

// The windows that ask the user about one request: the signing confirmation
// (sign.html) and the PIN window (pin.html). A window with a PIN field stays
// open while the host tries the PIN, and after a wrong one, so the user types
// it again where the mistake is shown instead of starting over in the page.
const dialogs = new Map(); // id -> Dialog

class Dialog {
  constructor(page, info, size) {
    this.id = randomId();
    this.page = page;
    this.info = info;
    this.size = size;
    this.windowId = null;
    this.closed = false;
    this.waiting = null; // resolves the flow's input() when the user acts
    this.reply = null; // answers the window's submit once the try is over
    this.state = { phase: 'ask' };
    dialogs.set(this.id, this);
    openWindow(page, { dialog: this.id }, size, () => this.gone())
      .then((wid) => {
        this.windowId = wid;
        if (this.closed) closeWindow(wid);
      }, () => this.gone());
  }

  /** Resolves with { pin } (null without a PIN field) when the user goes on, or null when they give up. */
  input() {
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => { this.waiting = resolve; });
  }

  /** The window's Sign / OK; resolves with the state the window shows next. */
  submit(pin) {
    if (this.closed || !this.waiting) return Promise.resolve(this.closed ? { phase: 'done' } : this.state);
    // An empty PIN would only make the host fail later, at signing.
    if (this.info.askPin && (typeof pin !== 'string' || pin === '')) return Promise.resolve(this.state);
    const go = this.waiting;
    this.waiting = null;
    this.state = { phase: 'working' };
    const next = new Promise((resolve) => { this.reply = resolve; });
    go({ pin: this.info.askPin ? pin : null });
    return next;
  }

  /** The user gave up (Cancel, Escape, the window closed), or the request went. */
  gone() {
    if (this.closed) return;
    this.closed = true;
    dialogs.delete(this.id);
    closeWindow(this.windowId);
    const w = this.waiting;
    this.waiting = null;
    w?.(null);
    const r = this.reply;
    this.reply = null;
    r?.({ phase: 'done' });
  }

  /** The try failed in a way the user can answer in the window (a wrong PIN, a blocked one). */
  retry(state) {
    this.state = state;
    const r = this.reply;
    this.reply = null;
    r?.(state);
  }

  close() {
    this.gone();
  }
}

// ---------------------------------------------------------------------------
// Wrong-PIN slowdown, per origin, shared by all its frames. Requests carrying
// a PIN pass one at a time while the origin has wrong PINs on record, so
// parallel frames do not multiply the guessing rate.

const pinGates = new Map(); // origin -> promise of the last request through the gate

async function pinRecord(origin) {
  const key = `pin:${origin}`;
  return (await api.storage.session.get(key))[key] ?? { count: 0, last: 0 };
}

/** Counts a wrong PIN, or clears the record once a PIN was verified (`wrong` false). */
async function notePinResult(origin, wrong) {
  const key = `pin:${origin}`;
  const r = await pinRecord(origin);
  if (wrong) await api.storage.session.set({ [key]: { count: r.count + 1, last: Date.now() } });
  else if (r.count) await api.storage.session.remove(key);
}

/**
 * Whether the host opens the container with the request's password, so that
 * its answer tells a right PIN from a wrong one. Other actions, and requests
 * on a context the page opened before (handleProvider), succeed whatever the
 * password says: they may neither clear the record nor pass the gate for free.
 */
function verifiesPin(data) {
  if (!data || !PASSWORD_ACTIONS.has(data.requestAction)) return false;
  if (typeof data.password !== 'string' || data.password === '') return false;
  return data.requestAction === 'openCryptoProvider' || typeof data.handleProvider !== 'number';
}

function pinDelay(count) {
  if (count <= 0) return 0;
  return Math.min(PIN_DELAY_MAX_MS, PIN_DELAY_BASE_MS * 2 ** Math.min(count - 1, 16));
}

/** Waits for the origin's turn; resolves with a function that ends the turn. */
async function passPinGate(origin, entry) {
  const before = pinGates.get(origin) ?? Promise.resolve();
  let release;
  const mine = new Promise((r) => { release = r; });
  pinGates.set(origin, before.then(() => mine));
  await before;
  const r = await pinRecord(origin);
  const wait = r.last + pinDelay(r.count) - Date.now();
  if (wait > 0) {
    await new Promise((resolve) => {
      const t = setTimeout(resolve, wait);
      entry.onCancel = () => { clearTimeout(t); resolve(); };
    });
    entry.onCancel = null;
  }
  return () => {
    release();
    if (pinGates.get(origin) === mine) pinGates.delete(origin);
  };
}

// ---------------------------------------------------------------------------
// Downloads: a page names a URL of its own origin, and the host gets the path
// of that file in the download directory. Where the browser says where a
// download ended up (Chromium's finalUrl), its download manager fetches the
// URL. Where it does not (Firefox), a redirect could hand the page a foreign
// origin's file, fetched with that origin's cookies: there the background
// fetches the URL itself, following no redirect, and gives the bytes to the
// download manager to write.

const CAN_SAVE_BLOBS = typeof URL.createObjectURL === 'function';
// Downloads this background started: the others of ours were left by an earlier one.
const ownDownloads = new Set();

/** The most bytes a file signed by URL may have: the administrator's figure, or 2 GiB. */
async function downloadLimit() {
  try {
    const { maxDownloadBytes } = await api.storage.managed.get('maxDownloadBytes');
    // A number, not an integer, in the schema: Chromium's policy integers end at 2^31 - 1.
    if (Number.isFinite(maxDownloadBytes) && maxDownloadBytes >= 1) return Math.floor(maxDownloadBytes);
  } catch { /* no policy installed */ }
  return DEFAULT_MAX_DOWNLOAD_BYTES;
}

function fileTooLarge(limit) {
  return new RequestError('TOO_LARGE', C.t('err_fileTooLarge', limit));
}

const downloadTurns = new Map(); // origin -> { running, waiting: [start] }

/**
 * Waits until the origin runs fewer than MAX_DOWNLOADS_PER_ORIGIN downloads;
 * resolves with the function that ends the turn, or with null when the
 * request ended while it waited.
 */
function downloadTurn(origin, entry) {
  let turns = downloadTurns.get(origin);
  if (!turns) {
    turns = { running: 0, waiting: [] };
    downloadTurns.set(origin, turns);
  }
  const take = () => {
    turns.running++;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      turns.running--;
      const next = turns.waiting.shift();
      if (next) next();
      else if (turns.running === 0 && downloadTurns.get(origin) === turns) downloadTurns.delete(origin);
    };
  };
  if (turns.running < MAX_DOWNLOADS_PER_ORIGIN) return Promise.resolve(take());
  return new Promise((resolve) => {
    const start = () => {
      entry.onCancel = null;
      resolve(take());
    };
    turns.waiting.push(start);
    entry.onCancel = () => {
      const i = turns.waiting.indexOf(start);
      if (i >= 0) turns.waiting.splice(i, 1);
      resolve(null);
    };
  });
}

/**
 * Lets the download manager fetch `url`; resolves with the finished item.
 * With `origin`, the download must have ended at that origin; without, `url`
 * is one of our own blob: URLs.
 */
function downloadFile(entry, url, { origin, limit }) {
  return new Promise((resolve, reject) => {
    let id = null;
    let poll = null;
    let lastProgress = 0;
    const done = (err, item) => {
      api.downloads.onChanged.removeListener(onChanged);
      clearInterval(poll);
      entry.onCancel = null;
      if (err) reject(err);
      else resolve(item);
    };
    const tooLarge = (item) => item && (item.bytesReceived > limit || item.totalBytes > limit ||
                                        item.fileSize > limit);
    const onChanged = (delta) => {
      if (delta.id !== id || !delta.state) return;
      if (delta.state.current === 'complete') {
        api.downloads.search({ id }).then(([item]) => {
          if (origin !== null) {
            // A redirect to another origin would hand a foreign origin's bytes
            // (fetched with its cookies) to this page; where the browser does
            // not say where the download ended, that cannot be ruled out.
            if (!item?.finalUrl) {
              done(new RequestError('URL_REFUSED', C.t('err_downloadOriginUnknown')));
              return;
            }
            if (C.originOf(item.finalUrl) !== origin) {
              done(new RequestError('URL_REFUSED', C.t('err_redirectedElsewhere')));
              return;
            }
          } else if (item?.url !== url) {
            done(new RequestError('DOWNLOAD_FAILED', C.t('err_downloadNotFetched')));
            return;
          }
          if (tooLarge(item)) done(fileTooLarge(limit));
          else if (!item?.filename) done(new RequestError('DOWNLOAD_FAILED', C.t('err_downloadNoPath')));
          else done(null, item);
        }, (e) => done(new RequestError('DOWNLOAD_FAILED', String(e?.message ?? e))));
      } else if (delta.state.current === 'interrupted') {
        const why = delta.error?.current ?? 'interrupted';
        done(new RequestError('DOWNLOAD_FAILED', C.t('err_downloadInterrupted', why)));
      }
    };
    api.downloads.onChanged.addListener(onChanged);
    entry.onCancel = () => {
      if (id !== null) api.downloads.cancel(id).catch(() => {});
      done(new RequestError('CANCELLED', C.t('err_cancelled')));
    };
    api.downloads.download({ url, saveAs: false, conflictAction: 'uniquify',
                             filename: `${DOWNLOAD_PREFIX}${randomId()}.bin` })
      .then((newId) => {
        id = newId;
        ownDownloads.add(newId);
        noteDownload(newId, url);
        entry.downloadId = newId;
        if (entry.done) {
          discardDownload(newId);
          return;
        }
        // The download manager tells neither the bytes so far nor the size as
        // they change: looked at often enough that a file cannot grow far past the limit.
        poll = setInterval(() => {
          api.downloads.search({ id }).then(([item]) => {
            if (!item || item.state !== 'in_progress' || entry.done) return;
            if (tooLarge(item)) {
              api.downloads.cancel(id).catch(() => {});
              done(fileTooLarge(limit));
              return;
            }
            if (origin !== null && Date.now() - lastProgress >= PROGRESS_STEP_MS) {
              lastProgress = Date.now();
              entry.progress('downloading', item.bytesReceived, item.totalBytes > 0 ? item.totalBytes : undefined);
            }
          }, () => {});
        }, DOWNLOAD_POLL_MS);
      }, (e) => done(new RequestError('DOWNLOAD_FAILED',
                                      C.t('err_downloadFailed', e?.message ?? e))));
  });
}

/**
 * Fetches `url` of `origin` in the background: with the origin's own
 * credentials (the URL is of the page's origin, and no redirect is followed
 * to another), at most `limit` bytes. Resolves with the file as a Blob, which
 * the browser keeps in a temporary file when it is large.
 */
async function fetchFile(entry, url, origin, limit) {
  const abort = new AbortController();
  entry.onCancel = () => abort.abort();
  let tooLarge = false;
  try {
    let response;
    try {
      response = await fetch(url, { credentials: 'include', redirect: 'manual', cache: 'no-store',
                                    signal: abort.signal });
    } catch (e) {
      throw new RequestError('DOWNLOAD_FAILED', C.t('err_downloadFailed', e?.message ?? e));
    }
    // A redirect is not followed, so its target never sees a request.
    if (response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400)) {
      throw new RequestError('URL_REFUSED', C.t('err_redirected'));
    }
    if (C.originOf(response.url) !== origin) {
      throw new RequestError('URL_REFUSED', C.t('err_redirectedElsewhere'));
    }
    if (!response.ok) {
      throw new RequestError('DOWNLOAD_FAILED', C.t('err_downloadHttp', response.status));
    }
    const declared = Number(response.headers.get('Content-Length'));
    const total = Number.isSafeInteger(declared) && declared >= 0 ? declared : undefined;
    if (total > limit) throw fileTooLarge(limit);
    let loaded = 0;
    let lastProgress = 0;
    const counted = response.body.pipeThrough(new TransformStream({
      transform(chunk, stream) {
        loaded += chunk.byteLength;
        if (loaded > limit) {
          tooLarge = true;
          abort.abort();
          stream.error(fileTooLarge(limit));
          return;
        }
        if (Date.now() - lastProgress >= PROGRESS_STEP_MS) {
          lastProgress = Date.now();
          entry.progress('downloading', loaded, total);
        }
        stream.enqueue(chunk);
      },
    }));
    try {
      return await new Response(counted).blob();
    } catch (e) {
      if (tooLarge) throw fileTooLarge(limit);
      throw new RequestError('DOWNLOAD_FAILED', C.t('err_downloadFailed', e?.message ?? e));
    }
  } catch (e) {
    // Whatever refused the file, the rest of it is not read.
    abort.abort();
    throw e;
  } finally {
    entry.onCancel = null;
  }
}

/** Removes a downloaded file and its entry in the download list. */
async function discardDownload(id) {
  try { await api.downloads.cancel(id); } catch { /* finished already */ }
  try { await api.downloads.removeFile(id); } catch { /* never written, or gone */ }
  try { await api.downloads.erase({ id }); } catch { /* gone */ }
  ownDownloads.delete(id);
  api.storage.local.remove(DOWNLOAD_KEY + id).catch(() => {});
}

// Each download of ours is on record until it is discarded, in storage that
// outlives the browser: its id with what tells it from another download that
// might get the same id later (Firefox counts ids anew at each start).
const DOWNLOAD_KEY = 'download:';

async function noteDownload(id, url) {
  try {
    const [item] = await api.downloads.search({ id });
    if (ownDownloads.has(id)) {
      await api.storage.local.set({ [DOWNLOAD_KEY + id]: { url, startTime: item?.startTime ?? null } });
    }
  } catch { /* the name is the fallback */ }
}

// A browser killed while we downloaded, or while the host signed, leaves our
// files behind (a partial one of any size): they go when we start again.
async function removeLeftoverDownloads() {
  try {
    const all = await api.storage.local.get(null);
    for (const [key, record] of Object.entries(all)) {
      if (!key.startsWith(DOWNLOAD_KEY)) continue;
      const id = Number(key.slice(DOWNLOAD_KEY.length));
      if (ownDownloads.has(id)) continue;
      const [item] = await api.downloads.search({ id });
      if (item && item.url === record?.url && item.startTime === record?.startTime) await discardDownload(id);
      else await api.storage.local.remove(key);
    }
    // Those the record missed (killed as they started) go by their name.
    for (const item of await api.downloads.search({ filenameRegex: DOWNLOAD_PREFIX })) {
      if (ownDownloads.has(item.id)) continue;
      if (item.byExtensionId && item.byExtensionId !== api.runtime.id) continue;
      if (!DOWNLOAD_NAME.test(String(item.filename).split(/[\\/]/).pop())) continue;
      await discardDownload(item.id);
    }
  } catch { /* the next start tries again */ }
}

removeLeftoverDownloads();

// ---------------------------------------------------------------------------

function removePasswords(value) {
  if (Array.isArray(value)) {
    value.forEach(removePasswords);
  } else if (value && typeof value === 'object') {
    delete value.password;
    for (const v of Object.values(value)) removePasswords(v);
  }
  return value;
}

// The browser's own words for why the host went away, e.g. "Specified native
// messaging host not found." or "Native host has exited.".
function disconnectReason(nativePort) {
  const text = nativePort.error?.message ?? api.runtime.lastError?.message;
  return text || 'Native host has exited.';
}

function disconnectCode(text) {
  if (/not found|no such native application/i.test(text)) return 'HOST_MISSING';
  if (/forbidden|not allowed|permission/i.test(text)) return 'HOST_FORBIDDEN';
  return 'HOST_EXITED';
}

const sessions = new Set();

function liveHosts(origin) {
  let n = 0;
  for (const s of sessions) if (s.origin === origin && s.nativePort) n++;
  return n;
}

class PageSession {
  constructor(pagePort) {
    this.pagePort = pagePort;
    this.tabId = pagePort.sender.tab.id;
    this.frameId = pagePort.sender.frameId ?? 0;
    this.origin = null;
    this.topOrigin = null;
    this.pageKey = null;
    this.nativePort = null;
    this.pieces = new Map(); // seq -> text pieces not yet sent
    // A file's Base64 sent ahead of its request: seq -> { pieces, chars, bad, timer }.
    // Joined once, when the request goes to the host.
    this.uploads = new Map();
    this.entries = new Map(); // seq -> entry not yet settled
    // Requests at the host, in the order sent. Answers are matched by the
    // contentId the extension gave each request, never by position: the host
    // sends no answer at all for some requests. A late answer, of a request
    // that timed out or was dropped, matches nothing and is dropped.
    this.queue = [];
    this.hostSeq = 0; // the last contentId given to the host, a count: short, and never used twice
    // The file pieces, requests and cancels of uploads, one after the other:
    // a piece is kept only once the origin is known to be allowed.
    this.contentChain = Promise.resolve();
    this.closed = false;
    this.ready = new Promise((resolve) => { this.markReady = resolve; });
    sessions.add(this);
    pagePort.onMessage.addListener((msg) => this.onPageMessage(msg));
    pagePort.onDisconnect.addListener(() => this.close());
  }

  send(msg) {
    try {
      this.pagePort.postMessage(msg);
    } catch (e) {
      // The page went away; its session closes through onDisconnect.
    }
  }

  async hello(msg) {
    const sender = this.pagePort.sender;
    // The browser's word for the frame's origin; a sandboxed frame has none.
    let origin = sender.origin ?? C.originOf(sender.url);
    if (sender.origin === 'null' || msg.origin === 'null' || (msg.origin && msg.origin !== origin)) {
      origin = null;
    }
    this.origin = origin;
    // The browser's word for whether this is the top frame, not the script's:
    // a compromised frame could claim to be the page itself.
    const isTop = sender.frameId === 0;
    let top = null;
    if (isTop) {
      top = { origin, token: msg.token };
    } else {
      try {
        top = await api.tabs.sendMessage(this.tabId, { kind: 'orvex-top' }, { frameId: 0 });
      } catch { /* the top page has no content script (not http or https) */ }
    }
    this.topOrigin = top?.origin ?? (typeof msg.ancestor === 'string' ? msg.ancestor : null);
    this.pageKey = pageKey(this.tabId, top?.token ?? null);
    // A new top document ends what was decided for the one before it.
    if (isTop) await forgetTab(this.tabId, this.pageKey).catch(() => {});
    this.markReady();
  }

  onPageMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'hello') {
      this.hello(msg);
      return;
    }
    if (!Number.isInteger(msg.seq)) return;
    if (msg.kind === 'piece' && typeof msg.text === 'string') {
      const list = this.pieces.get(msg.seq) ?? [];
      list.push(msg.text);
      this.pieces.set(msg.seq, list);
    } else if (msg.kind === 'content') {
      this.afterContent(() => this.onContent(msg));
    } else if (msg.kind === 'docpiece') {
      // Not behind the upload chain: each piece goes on to the host as it comes.
      const entry = this.entries.get(msg.seq);
      if (entry?.document) this.onDocumentPiece(entry, msg);
    } else if (msg.kind === 'send') {
      const text = (this.pieces.get(msg.seq) ?? []).join('');
      this.pieces.delete(msg.seq);
      const startedAt = Date.now();
      // Whether the frame had the user's activation when its page asked, as its
      // content script saw it: only this frame's own port carries it.
      const activated = msg.activation === true;
      this.afterContent(() => {
        const upload = this.uploads.get(msg.seq) ?? null;
        this.dropUpload(msg.seq);
        this.start(msg.seq, text, clampTimeout(msg.timeoutMs), msg.options ?? {}, upload, startedAt,
                   activated);
      });
    } else if (msg.kind === 'batch') {
      const text = (this.pieces.get(msg.seq) ?? []).join('');
      this.pieces.delete(msg.seq);
      const startedAt = Date.now();
      const activated = msg.activation === true;
      const seqs = Array.isArray(msg.uploads) ? msg.uploads : [];
      this.afterContent(() => {
        const uploads = seqs.map((s) => {
          const upload = Number.isInteger(s) ? this.uploads.get(s) ?? null : null;
          if (upload) this.dropUpload(s);
          return upload;
        });
        this.startBatch(msg.seq, text, clampTimeout(msg.timeoutMs), uploads, startedAt, activated);
      });
    } else if (msg.kind === 'cancel') {
      this.afterContent(() => {
        if (this.uploads.has(msg.seq)) this.dropUpload(msg.seq);
        else this.cancel(msg.seq);
      });
    } else if (msg.kind === 'status') {
      this.ready.then(() => this.status()).then(
        (status) => this.send({ kind: 'status', seq: msg.seq, status }),
        (e) => this.send({ kind: 'error', seq: msg.seq, code: 'EXTENSION_ERROR', message: String(e) }));
    }
  }

  /** Runs `step` after the upload messages before it (see contentChain). */
  afterContent(step) {
    this.contentChain = this.contentChain.then(step).catch(() => {});
  }

  // One piece of a file's Base64, in order. A bad piece frees what came
  // before and spoils the upload; the request that names it is refused.
  async onContent(msg) {
    const { seq, index, text } = msg;
    let upload = this.uploads.get(seq);
    if (!upload) {
      // Pieces of a dropped upload (cancelled, idle, spoilt) or of a request already started.
      if (index !== 0 || this.entries.has(seq) || this.closed) return;
      // Not even a note is kept of uploads beyond the most a frame may have:
      // their requests find no pieces and are refused.
      if (this.uploads.size >= MAX_UPLOADS) return;
      upload = { pieces: [], chars: 0, bad: null, timer: null };
      await this.ready;
      // Content is kept for an origin that may use the host now, not for any
      // page at all, nor for one that might be allowed later.
      if (await siteState(this.origin, this.pageKey) !== 'allowed') upload.bad = 'site';
      if (this.closed || this.uploads.size >= MAX_UPLOADS) return;
      this.uploads.set(seq, upload);
      upload.timer = setTimeout(() => this.dropUpload(seq), C.UPLOAD_IDLE_MS);
    }
    if (upload.bad) return;
    if (index !== upload.pieces.length) upload.bad = 'order';
    else if (typeof text !== 'string' || text.length > C.MAX_PIECE_CHARS || !C.isBase64Piece(text)) upload.bad = 'text';
    // Padding ends the text: a piece after a padded one would make no Base64.
    else if (upload.pieces.length > 0 && upload.pieces.at(-1).endsWith('=')) upload.bad = 'text';
    else if (upload.chars + text.length >= C.MAX_REQUEST_BYTES) upload.bad = 'size';
    else if (tabUploadChars(this.tabId) + text.length > MAX_TAB_UPLOAD_CHARS) upload.bad = 'tab';
    if (!upload.bad && text.length > 0) {
      // Only a piece that brings content keeps an upload alive: empty ones cost
      // nothing to send and would hold what came before for ever.
      clearTimeout(upload.timer);
      upload.timer = setTimeout(() => this.dropUpload(seq), C.UPLOAD_IDLE_MS);
    }
    if (upload.bad) {
      upload.pieces = [];
      upload.chars = 0;
      return;
    }
    upload.pieces.push(text);
    upload.chars += text.length;
  }

  dropUpload(seq) {
    const upload = this.uploads.get(seq);
    if (!upload) return;
    clearTimeout(upload.timer);
    this.uploads.delete(seq);
  }

  async status() {
    const site = await siteState(this.origin, this.pageKey);
    const status = { extensionVersion: api.runtime.getManifest().version, site };
    // A site that may not use the host learns nothing of it, and starts none.
    if (site === 'refused' || site === 'denied') return status;
    const host = await probeHost();
    status.host = host.host;
    if (host.hostMessage) status.hostMessage = host.hostMessage;
    return status;
  }

  newEntry(seq, timeoutMs, startedAt) {
    const entry = {
      seq, timeoutMs, done: false, sent: false, onCancel: null, downloadId: null,
      // What is left of timeoutMs, and while it runs, since when and its timer.
      timeLeft: timeoutMs - (Date.now() - startedAt), clockAt: 0, timer: null,
      progress: (phase, loaded, total, index, count) => {
        if (!entry.done) this.send({ kind: 'progress', seq, phase, loaded, total, index, count });
      },
    };
    this.entries.set(seq, entry);
    return entry;
  }

  // A request's timeoutMs counts from its arrival to the host's answer, but
  // not while the user is asked (consent, PIN) nor while the request waits
  // behind the frame's earlier ones at the host, so that a long signing does
  // not make the requests queued after it fail.
  runClock(entry) {
    if (entry.done || entry.timer !== null) return;
    entry.clockAt = Date.now();
    entry.timer = setTimeout(() => this.timeOut(entry), Math.max(0, entry.timeLeft));
  }

  stopClock(entry) {
    if (entry.timer === null) return;
    clearTimeout(entry.timer);
    entry.timer = null;
    entry.timeLeft -= Date.now() - entry.clockAt;
  }

  timeOut(entry) {
    entry.timer = null;
    const seconds = Math.round(entry.timeoutMs / 1000);
    const at = this.queue.indexOf(entry);
    if (at >= 0) this.queue.splice(at, 1);
    const hook = entry.onCancel;
    entry.onCancel = null;
    this.fail(entry, 'TIMEOUT', entry.sent
      ? C.t('err_hostTimeout', seconds)
      : C.t('err_requestTimeout', seconds));
    hook?.();
    this.releaseEntry(entry);
    this.startTimers();
  }

  // Settles an entry once: the page gets exactly one answer or error per request.
  finish(entry, msg) {
    if (entry.done) return;
    entry.done = true;
    entry.content = null;
    for (const item of entry.items ?? []) item.content = null;
    clearTimeout(entry.timer);
    entry.timer = null;
    this.entries.delete(entry.seq);
    if (entry.downloadId !== null) discardDownload(entry.downloadId);
    // Whatever waited for the host's answer goes on, and finds the entry done.
    const waiter = entry.waiter;
    entry.waiter = null;
    waiter?.(null);
    if (!entry.internal) this.send({ seq: entry.seq, ...msg });
    else if (msg?.kind === 'error') entry.failure = { code: msg.code, message: msg.message };
  }

  fail(entry, code, message, resendContent = false) {
    if (entry.results) {
      // A batch that has begun signing: what is signed stays signed, and each
      // document not done gets the reason the batch ended.
      const results = [...entry.results];
      while (results.length < entry.items.length) results.push({ error: message, code });
      this.finish(entry, { kind: 'batch', results });
      return;
    }
    this.finish(entry, resendContent ? { kind: 'error', code, message, resendContent: true }
      : { kind: 'error', code, message });
  }

  /** Refuses what the site may not do now, asking the user for consent where needed; false when the entry went meanwhile. */
  async admit(entry, action, activated) {
    const state = await siteState(this.origin, this.pageKey);
    if (state === 'refused') {
      throw new RequestError('SITE_REFUSED', this.origin && C.isEligibleOrigin(this.origin)
        ? C.t('err_sitePolicy', this.origin)
        : C.t('err_siteIneligible', this.origin ?? C.t('err_thisFrame')));
    }
    if (state === 'denied') throw denied(this.origin);
    if (state === 'prompt') {
      if (!activated && !prompts.has(this.origin)) throw notActivated(this.origin);
      entry.progress('consent');
      // Cancelled, failed or its page gone: the prompt waits for it no more.
      entry.onCancel = () => leavePrompt(entry);
      this.stopClock(entry);
      const decision = await askConsent(this, entry, action, activated);
      leavePrompt(entry);
      this.runClock(entry);
      entry.onCancel = null;
      if (entry.done || this.closed) return false;
      if (decision === 'refused') throw new RequestError('SITE_REFUSED', C.t('err_siteRefused', this.origin));
      if (decision === 'inactive') throw notActivated(this.origin);
      if (decision === 'capped') {
        throw new RequestError('CONSENT_DENIED', C.t('err_promptsCapped', this.origin, MAX_FRAME_ORIGINS_PROMPTING));
      }
      if (decision === 'gone') throw new RequestError('EXTENSION_ERROR', C.t('err_consentWindow'));
      if (decision !== 'allowed') throw denied(this.origin);
    }
    return true;
  }

  async start(seq, text, timeoutMs, options, upload, startedAt, activated = false) {
    const entry = this.newEntry(seq, timeoutMs, startedAt);
    let dialog = null;
    this.runClock(entry);
    try {
      await this.ready;
      const request = this.check(this.parse(text), options);
      // Held by the entry, so that a request cancelled or failed while it
      // waits (consent, PIN, gate) frees the content at once.
      entry.content = this.checkContent(request, options, upload);
      entry.document = checkDocument(request, options);
      const data = request.data;
      if (!await this.admit(entry, data?.requestAction, activated)) return;
      if (entry.content?.bad === 'site') {
        // Allowed now, by the user's answer to this very request or another
        // one's: the page may send the content and the request once more, and
        // is told so in a way it can rely on (the client does it by itself).
        throw resendContent();
      }
      if (!this.nativePort && liveHosts(this.origin) >= MAX_HOSTS_PER_ORIGIN) throw tooManyHosts();
      // The host echoes contentId: the answer is matched by one of ours, and
      // the page's own is put back into it.
      const item = { index: 0, request, options, content: entry.content,
                     pageContentId: Object.hasOwn(request, 'contentId') ? { value: request.contentId } : null };
      entry.content = null;
      entry.items = [item];
      const signing = data?.requestAction === 'getSignature';
      // Downloaded first: the confirmation shows the file's size.
      if (options.fileUrlResolved && !await this.fetchItem(entry, item)) return;
      // Likewise the document in pieces, all of it staged at the host first.
      if (entry.document && !await this.streamDocument(entry, item)) return;
      if (signing && !await signsSilently(this.origin)) {
        dialog = await this.openConfirmation(entry, [item], { askPin: options.askPin === true });
        if (!dialog) return;
        if (!options.askPin && !await this.confirmed(entry, dialog)) return;
      } else if (options.askPin) {
        dialog = this.openPinWindow(entry, data);
      }
      const r = await this.tryWithPin(entry, request, options.askPin ? dialog : null, item);
      if (!r) return;
      if (r.cancelled) throw dialog?.page === 'sign.html' ? signingCancelled() : pinCancelled();
      this.finish(entry, { kind: 'answer', answer: this.pageAnswer(item, r.answer) });
    } catch (e) {
      if (e instanceof RequestError) this.fail(entry, e.code, e.message, e.resendContent === true);
      else this.fail(entry, 'EXTENSION_ERROR', e?.message || String(e));
    } finally {
      dialog?.close();
      // Cancelled, refused, timed out: the host stages nothing more of it.
      // (A page gone ends its host, and the document with it.)
      const doc = entry.document;
      if (doc?.id && !doc.ended) {
        doc.ended = true;
        this.internalCall({ data: { requestAction: 'dropDocument', contentDocument: doc.id } });
      }
    }
  }

  /**
   * Stages the page's document at the host: beginDocument, then each piece
   * as the page posts it, at most DOCUMENT_WINDOW past the last acknowledged.
   * Resolves true once the host holds every byte, false when the entry ended
   * (failed with the host's words, cancelled, the page gone).
   */
  async streamDocument(entry, item) {
    const doc = entry.document;
    const data = item.request.data;
    const begin = { data: { requestAction: 'beginDocument', documentSize: doc.size } };
    for (const k of ['signatureType', 'providerName']) {
      if (Object.hasOwn(data, k)) begin.data[k] = data[k];
    }
    if (await siteState(this.origin, this.pageKey) !== 'allowed') {
      throw new RequestError('CONSENT_REVOKED', C.t('err_noLongerAllowed', this.origin));
    }
    if (entry.done) return false;
    // A request of its own, whose answer comes here even when the page has
    // cancelled meanwhile: a document begun for nobody is dropped at once.
    const sub = this.pieceEntry(entry);
    const answer = await this.sendPiece(sub, begin);
    if (entry.done) {
      const id = answer?.data?.contentDocument;
      if (typeof id === 'string') this.internalCall({ data: { requestAction: 'dropDocument', contentDocument: id } });
      return false;
    }
    if (!answer) {
      this.fail(entry, sub.failure.code, sub.failure.message);
      return false;
    }
    if (answer.data?.result !== 'success' || typeof answer.data.contentDocument !== 'string') {
      this.finish(entry, { kind: 'answer', answer: this.pageAnswer(item, answer) });
      return false;
    }
    doc.id = answer.data.contentDocument;
    doc.item = item;
    item.document = doc;
    data.contentDocument = doc.id;
    const complete = new Promise((resolve) => { entry.waiter = resolve; });
    this.ackDocument(entry);
    return (await complete) === true && !entry.done;
  }

  /** Tells the page how far the host is, and how many more pieces it may post. */
  ackDocument(entry) {
    const doc = entry.document;
    // A large document takes as long as it takes: the request's time counts
    // from the last piece the host took, so a stalled road still fails.
    this.stopClock(entry);
    entry.timeLeft = entry.timeoutMs;
    this.runClock(entry);
    this.send({ kind: 'ack', seq: entry.seq, taken: doc.acked, bytesTaken: doc.bytesTaken, window: DOCUMENT_WINDOW });
    entry.progress('sending', doc.bytesTaken, doc.size);
    if (doc.bytesTaken === doc.size) {
      const waiter = entry.waiter;
      entry.waiter = null;
      waiter?.(true);
    }
  }

  /** One piece of the page's document: checked, hashed when it is shown by fingerprint, sent on at once. */
  async onDocumentPiece(entry, msg) {
    const doc = entry.document;
    if (entry.done || doc.ended) return;
    const { index, text } = msg;
    // A page that does not wait for its acknowledgements would have the
    // pieces pile up here: it is stopped instead.
    if (!doc.id || index !== doc.next || index >= doc.acked + DOCUMENT_WINDOW || doc.bytesTaken === doc.size ||
        typeof text !== 'string' || text.length > MAX_DOCUMENT_PIECE_CHARS) {
      this.fail(entry, 'BAD_REQUEST', C.t('err_documentPiece', MAX_DOCUMENT_PIECE_CHARS));
      return;
    }
    doc.next += 1;
    if (doc.hash) {
      const bytes = pieceBytes(text);
      if (bytes) doc.hash.update(bytes);
      else doc.hash = null; // the host refuses it, and says why
    }
    const sub = this.pieceEntry(entry);
    const answer = await this.sendPiece(sub, { data: { requestAction: 'appendDocumentPiece',
                                                       contentDocument: doc.id, index, contentPiece: text } });
    if (entry.done || doc.ended) return;
    if (!answer) {
      this.fail(entry, sub.failure.code, sub.failure.message);
      return;
    }
    if (answer.data?.result !== 'success' || !Number.isSafeInteger(answer.data.bytesTaken)) {
      // The host dropped the document (a bad piece, a full disk): the page hears why.
      doc.ended = true;
      this.finish(entry, { kind: 'answer', answer: this.pageAnswer(doc.item, answer) });
      return;
    }
    doc.acked += 1;
    doc.bytesTaken = answer.data.bytesTaken;
    this.ackDocument(entry);
  }

  /** A request of its own for each piece: several pieces are at the host at once. */
  pieceEntry(entry) {
    // `failure`: why no answer came (the host's end, a time out), as its request would be told.
    return { internal: true, seq: null, timeoutMs: entry.timeoutMs, done: false, sent: false, onCancel: null,
             downloadId: null, timeLeft: entry.timeoutMs, clockAt: 0, timer: null, progress: () => {},
             failure: { code: 'HOST_EXITED', message: C.t('err_hostTimeout', Math.round(entry.timeoutMs / 1000)) } };
  }

  sendPiece(sub, request) {
    sub.hostId = String(++this.hostSeq);
    request.contentId = sub.hostId;
    const answer = new Promise((resolve) => { sub.waiter = resolve; });
    try {
      this.sendToHost(sub, request, null, false);
    } catch (e) {
      sub.failure = e instanceof RequestError ? { code: e.code, message: e.message }
        : { code: 'EXTENSION_ERROR', message: e?.message || String(e) };
      return Promise.resolve(null);
    }
    return answer;
  }

  /** The host's answer with the page's own contentId back in it. */
  pageAnswer(holder, answer) {
    if (answer && typeof answer === 'object') {
      if (holder.pageContentId) answer.contentId = holder.pageContentId.value;
      else delete answer.contentId;
    }
    return answer;
  }

  /** Downloads `item`'s file by URL; false when the entry ended meanwhile. */
  async fetchItem(entry, item) {
    entry.progress('downloading', undefined, undefined, item.index);
    const file = await this.download(entry, item.options.fileUrlResolved);
    if (entry.done || !file) return false;
    item.request.data.fileDataPath = file.filename;
    item.downloaded = true;
    item.downloadId = file.id;
    item.size = [file.fileSize, file.bytesReceived, file.totalBytes].find((n) => Number.isSafeInteger(n) && n >= 0);
    return true;
  }

  /**
   * Opens the signing confirmation for `items` (each { request, options,
   * content, size? }): the certificate is read from the host first, on the
   * same handle or container, so the window names the key that will sign.
   * Resolves with the window, or null when the entry ended meanwhile.
   */
  async openConfirmation(entry, items, { askPin }) {
    const data = items[0].request.data;
    const certRequest = { data: { requestAction: 'getCertificate' } };
    for (const k of ['providerName', 'providerType', 'containerName', 'handleProvider', 'storageType']) {
      if (Object.hasOwn(data, k)) certRequest.data[k] = data[k];
    }
    const cert = await this.call(entry, certRequest, { sent: false });
    if (!cert) return null;
    const documents = [];
    for (const item of items) {
      documents.push(await describeDocument(item));
      if (entry.done) return null;
    }
    const ok = cert?.data?.result === 'success' && typeof cert.data.certificate === 'string';
    const info = {
      origin: C.describeOrigin(this.origin), topOrigin: this.topOrigin, askPin,
      providerName: siteText(data.providerName), containerName: siteText(data.containerName),
      certificate: ok ? cert.data.certificate : null,
      certificateError: ok ? null : siteText(String(cert?.data?.description ?? '')),
      form: signatureForm(data), documents,
    };
    const dialog = new Dialog('sign.html', info, { width: 560, height: askPin ? 640 : 580 });
    entry.progress('confirm');
    return dialog;
  }

  openPinWindow(entry, data) {
    entry.progress('pin');
    return new Dialog('pin.html', { origin: C.describeOrigin(this.origin), topOrigin: this.topOrigin, askPin: true,
                                    providerName: siteText(data.providerName),
                                    containerName: siteText(data.containerName) },
                      { width: 480, height: 420 });
  }

  /** Waits for the user's Sign; false when the entry went first, throws when the user cancelled. */
  async confirmed(entry, dialog) {
    const given = await this.userInput(entry, dialog);
    if (entry.done) return false;
    if (!given) throw signingCancelled();
    dialog.close();
    return true;
  }

  /** What the user does in `dialog`, with the request's time stopped meanwhile; the page's cancel closes it. */
  async userInput(entry, dialog) {
    this.stopClock(entry);
    entry.onCancel = () => dialog.gone();
    try {
      return await dialog.input();
    } finally {
      entry.onCancel = null;
      this.runClock(entry);
    }
  }

  /**
   * Sends `request` to the host once, or, with a `dialog` that takes the
   * PIN, once per PIN the user gives, until the host takes one or the user
   * gives up. Resolves with { answer } (the one that ended it: after a wrong
   * PIN, the last host answer), { cancelled: true } when the user gave up
   * before any try, or null when the entry ended meanwhile.
   */
  async tryWithPin(entry, request, dialog, holder) {
    let last = null;
    for (;;) {
      if (dialog) {
        const given = await this.userInput(entry, dialog);
        if (entry.done) return null;
        if (!given) return last ? { answer: last } : { cancelled: true };
        request.data.password = given.pin;
      }
      const answer = await this.call(entry, request, { holder });
      if (!answer) return null;
      const description = answer?.data?.description;
      if (dialog && typeof description === 'string') {
        if (BLOCKED_PIN.test(description)) {
          last = answer;
          dialog.retry({ phase: 'blocked' });
          continue;
        }
        if (WRONG_PIN.test(description)) {
          last = answer;
          const n = answer.data.pinTriesLeft;
          dialog.retry({ phase: 'wrong', triesLeft: Number.isSafeInteger(n) && n >= 0 ? n : null });
          continue;
        }
      }
      dialog?.close();
      return { answer };
    }
  }

  /**
   * One trip of `request` to the host for `entry`; resolves with the host's
   * answer (passwords removed), or null when the entry ended first.
   * `holder.content`: the file's pieces, joined only now; `sent`: whether
   * the page hears that its request reached the host.
   */
  async call(entry, request, { holder = null, sent = true } = {}) {
    let releaseGate = null;
    try {
      const carriesPin = verifiesPin(request.data);
      // After the download: the gate holds the origin's other PINs back until
      // the host has answered, and a slow file must not hold them too.
      if (carriesPin) {
        releaseGate = await passPinGate(this.origin, entry);
        if (entry.done) return null;
      }
      entry.hostId = String(++this.hostSeq);
      request.contentId = entry.hostId;
      // Checked again: a PIN, a path and our contentId were put in what the page sent.
      if (requestBytes(request, holder?.content) >= C.MAX_REQUEST_BYTES) throw tooLarge();
      if (await siteState(this.origin, this.pageKey) !== 'allowed') {
        throw new RequestError('CONSENT_REVOKED', C.t('err_noLongerAllowed', this.origin));
      }
      if (entry.done) return null;
      if (holder?.content) {
        request.data.contentFile = holder.content.pieces.join('');
        holder.content = null;
      }
      // The host ends a document with its getSignature, whatever comes of it.
      if (entry.document?.id && request.data?.contentDocument === entry.document.id) entry.document.ended = true;
      entry.carriesPin = carriesPin;
      entry.downloaded = holder?.downloaded === true;
      // What the page does not know is at the host (the certificate for the
      // confirmation, a batch's documents) is let finish when the page cancels.
      entry.quiet = !sent;
      const answer = new Promise((resolve) => { entry.waiter = resolve; });
      this.sendToHost(entry, request, releaseGate, sent);
      releaseGate = null;
      return await answer;
    } finally {
      releaseGate?.();
    }
  }

  /**
   * A batch: N signatures of one key under one confirmation and, with
   * askPin, one PIN. The items are checked as single requests are; the
   * provider is opened once with the PIN, every item is signed on that
   * handle, and the handle is closed again.
   */
  async startBatch(seq, text, timeoutMs, uploads, startedAt, activated) {
    const entry = this.newEntry(seq, timeoutMs, startedAt);
    entry.batch = true;
    let dialog = null;
    let handle = null;
    this.runClock(entry);
    try {
      await this.ready;
      const batch = this.parse(text);
      const { items: given, onError = 'stop', options = {} } = batch;
      if (!Array.isArray(given) || given.length < 1 || given.length > MAX_BATCH_ITEMS) {
        throw new RequestError('BAD_REQUEST', C.t('err_batchSize', MAX_BATCH_ITEMS));
      }
      if (onError !== 'stop' && onError !== 'continue') {
        throw new RequestError('BAD_REQUEST', C.t('err_batchOnError'));
      }
      if (!options || typeof options !== 'object' || (options.askPin !== undefined && typeof options.askPin !== 'boolean')) {
        throw new RequestError('BAD_REQUEST', C.t('err_batchOptions'));
      }
      const askPin = options.askPin === true;
      const items = given.map((g, index) => {
        const itemOptions = { ...(g?.options ?? {}) };
        if (itemOptions.askPin !== undefined) {
          throw new RequestError('BAD_REQUEST', C.t('err_batchItemAskPin'));
        }
        const request = this.check(g?.request, itemOptions);
        if (request.data?.requestAction !== 'getSignature') {
          throw new RequestError('BAD_REQUEST', C.t('err_batchAction'));
        }
        // A batch's files come as contentPieces; a document in pieces is a single request's.
        if (itemOptions.documentSize !== undefined) throw new RequestError('BAD_REQUEST', C.t('err_documentWhere'));
        const content = this.checkContent(request, itemOptions, uploads[index] ?? null);
        return { index, request, options: itemOptions, content,
                 pageContentId: Object.hasOwn(request, 'contentId') ? { value: request.contentId } : null };
      });
      entry.items = items;
      checkOneKey(items.map((i) => i.request.data), askPin);
      if (!await this.admit(entry, 'getSignature', activated)) return;
      if (items.some((i) => i.content?.bad === 'site')) throw resendContent();
      if (!this.nativePort && liveHosts(this.origin) >= MAX_HOSTS_PER_ORIGIN) throw tooManyHosts();
      for (const item of items) {
        if (item.options.fileUrlResolved && !await this.fetchItem(entry, item)) return;
      }
      const first = items[0].request.data;
      if (!await signsSilently(this.origin)) {
        dialog = await this.openConfirmation(entry, items, { askPin });
        if (!dialog) return;
        if (!askPin && !await this.confirmed(entry, dialog)) return;
      } else if (askPin) {
        dialog = this.openPinWindow(entry, first);
      }
      if (askPin) {
        const open = { data: { requestAction: 'openCryptoProvider' } };
        for (const k of ['providerName', 'providerType', 'containerName']) {
          if (Object.hasOwn(first, k)) open.data[k] = first[k];
        }
        const r = await this.tryWithPin(entry, open, dialog, null);
        if (!r) return;
        if (r.cancelled) throw dialog.page === 'sign.html' ? signingCancelled() : pinCancelled();
        if (r.answer?.data?.result !== 'success' || typeof r.answer.data.handleProvider !== 'number') {
          // The user gave up after a wrong PIN, or the container would not open:
          // nothing was signed, and the page learns why in the host's words.
          this.finish(entry, { kind: 'answer', answer: r.answer });
          return;
        }
        handle = r.answer.data.handleProvider;
      }
      entry.results = [];
      for (const item of items) {
        const data = item.request.data;
        if (handle !== null) {
          data.handleProvider = handle;
          delete data.password;
        }
        // Each document has the batch's time for itself.
        this.stopClock(entry);
        entry.timeLeft = entry.timeoutMs;
        this.runClock(entry);
        entry.progress('signing', undefined, undefined, item.index, items.length);
        const answer = await this.call(entry, item.request, { holder: item, sent: false });
        if (!answer) return;
        if (item.downloadId !== undefined) discardDownload(item.downloadId);
        entry.results.push({ answer: this.pageAnswer(item, answer) });
        entry.progress('signed', undefined, undefined, item.index, items.length);
        if (answer?.data?.result !== 'success' && onError === 'stop') break;
      }
      const results = entry.results;
      while (results.length < items.length) {
        results.push({ error: C.t('err_skipped'), code: 'SKIPPED' });
      }
      this.finish(entry, { kind: 'batch', results });
    } catch (e) {
      if (e instanceof RequestError) this.fail(entry, e.code, e.message, e.resendContent === true);
      else this.fail(entry, 'EXTENSION_ERROR', e?.message || String(e));
    } finally {
      dialog?.close();
      // The batch's own context goes with it, however it ended; behind any
      // document still at the host, since the host reads one request at a time.
      if (handle !== null) {
        this.internalCall({ data: { requestAction: 'closeCryptoProvider', handleProvider: handle } });
      }
      for (const item of entry.items ?? []) {
        if (item.downloadId !== undefined) discardDownload(item.downloadId);
      }
    }
  }

  /** A request of the extension's own that no page waits for (closing a batch's context). */
  internalCall(request) {
    if (!this.nativePort || this.closed) return;
    const entry = { internal: true, seq: null, timeoutMs: 30000, done: false, sent: false, onCancel: null,
                    downloadId: null, timeLeft: 30000, clockAt: 0, timer: null, progress: () => {} };
    entry.hostId = String(++this.hostSeq);
    request.contentId = entry.hostId;
    try {
      this.sendToHost(entry, request, null, false);
    } catch { /* the host is gone, and the context with it */ }
  }

  /** Puts the file at `url` in the download directory; resolves with its item (null when the request ended). */
  async download(entry, url) {
    const endTurn = await downloadTurn(this.origin, entry);
    if (!endTurn) return null;
    try {
      const limit = await downloadLimit();
      if (entry.done) return null;
      if (!CAN_SAVE_BLOBS) return await downloadFile(entry, url, { origin: this.origin, limit });
      const blob = await fetchFile(entry, url, this.origin, limit);
      if (entry.done) return null;
      const blobUrl = URL.createObjectURL(blob);
      try {
        return await downloadFile(entry, blobUrl, { origin: null, limit });
      } finally {
        URL.revokeObjectURL(blobUrl);
      }
    } finally {
      endTurn();
    }
  }

  // The pieces a request names: all there, in order, Base64, under the limit
  // with the request's other members.
  checkContent(request, options, upload) {
    const count = options.contentPieces;
    if (count === undefined) {
      if (upload) throw new RequestError('BAD_REQUEST', C.t('err_piecesUnnamed'));
      return null;
    }
    const data = request.data;
    if (!Number.isSafeInteger(count) || count < 0) {
      throw new RequestError('BAD_REQUEST', C.t('err_piecesCount'));
    }
    const isData = data && typeof data === 'object' && !Array.isArray(data);
    if (!isData || data.requestAction !== 'getSignature' || Object.hasOwn(data, 'contentFile') ||
        options.fileUrl !== undefined) {
      throw new RequestError('BAD_REQUEST',
                             C.t('err_piecesWhere'));
    }
    const content = upload ?? { pieces: [], chars: 0, bad: null };
    // Refused once the user had the chance to allow the site (start).
    if (content.bad === 'site') return content;
    if (content.bad === 'size') throw tooLarge();
    if (content.bad === 'tab') {
      throw new RequestError('TOO_LARGE', C.t('err_tabContent', MAX_TAB_UPLOAD_CHARS));
    }
    if (content.bad) {
      throw new RequestError('BAD_REQUEST', C.t('err_piecesBad'));
    }
    if (content.pieces.length !== count) {
      throw new RequestError('BAD_REQUEST', C.t('err_piecesMissing', count, content.pieces.length, MAX_UPLOADS));
    }
    if (requestBytes(request, content) >= C.MAX_REQUEST_BYTES) throw tooLarge();
    return content;
  }

  /** The page's text as JSON, when it is under the size the host takes. */
  parse(text) {
    if (C.utf8Length(text) >= C.MAX_REQUEST_BYTES) throw tooLarge();
    try {
      return JSON.parse(text);
    } catch {
      throw new RequestError('BAD_REQUEST', C.t('err_notJson'));
    }
  }

  // What a page may not send, refused before anything else happens.
  check(request, options) {
    if (!request || typeof request !== 'object' || Array.isArray(request)) {
      throw new RequestError('BAD_REQUEST', C.t('err_notObject'));
    }
    if (nestingDepth(request) > MAX_JSON_DEPTH) {
      throw new RequestError('BAD_REQUEST', C.t('err_tooDeep', MAX_JSON_DEPTH));
    }
    const data = request.data;
    const isData = data && typeof data === 'object' && !Array.isArray(data);
    if (isData && Object.hasOwn(data, 'fileDataPath')) {
      throw new RequestError('PATH_REFUSED', C.t('err_pathRefused'));
    }
    if (options.fileName !== undefined && (typeof options.fileName !== 'string' || !isData ||
                                           data.requestAction !== 'getSignature')) {
      throw new RequestError('BAD_REQUEST', C.t('err_fileName'));
    }
    if (options.askPin) {
      if (!isData || !PASSWORD_ACTIONS.has(data.requestAction)) {
        throw new RequestError('BAD_REQUEST', C.t('err_askPinAction'));
      }
    }
    if (options.fileUrl !== undefined) {
      if (!isData || data.requestAction !== 'getSignature' || Object.hasOwn(data, 'contentFile')) {
        throw new RequestError('BAD_REQUEST',
                               C.t('err_fileUrlWhere'));
      }
      let url;
      try {
        url = new URL(options.fileUrl, this.pagePort.sender.url);
      } catch {
        throw new RequestError('URL_REFUSED', C.t('err_notUrl'));
      }
      if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.origin !== this.origin) {
        throw new RequestError('URL_REFUSED',
                               C.t('err_urlOrigin', this.origin));
      }
      options.fileUrlResolved = url.href;
    }
    return request;
  }

  sendToHost(entry, request, releaseGate, sent = true) {
    let port;
    try {
      port = this.connectNative();
    } catch (e) {
      releaseGate?.();
      throw e;
    }
    entry.releaseGate = releaseGate;
    entry.requestAction = request.data?.requestAction;
    this.stopClock(entry);
    port.postMessage(request);
    entry.sent = true;
    this.queue.push(entry);
    if (sent) entry.progress('sent');
    if (!entry.internal) noteUse(this.origin).catch(() => {});
    this.startTimers();
  }

  // Times the first request still waiting for the host; the ones behind it
  // wait untimed. Once a request has timed out it leaves the queue and the
  // next one is timed, so a hung host fails them all in turn.
  startTimers() {
    const first = this.queue.find((entry) => !entry.done);
    if (first) this.runClock(first);
  }

  releaseEntry(entry) {
    const r = entry.releaseGate;
    entry.releaseGate = null;
    r?.();
  }

  connectNative() {
    if (this.nativePort) return this.nativePort;
    if (liveHosts(this.origin) >= MAX_HOSTS_PER_ORIGIN) throw tooManyHosts();
    const port = api.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((answer) => {
      noteHostState({ host: 'ok' });
      this.onAnswer(answer);
    });
    port.onDisconnect.addListener(() => {
      const reason = disconnectReason(port);
      const code = disconnectCode(reason);
      if (this.nativePort === port) {
        this.nativePort = null;
        this.send({ kind: 'host', live: false });
        // Ended by the browser, not by us: what the page's status should say next.
        noteHostState({ host: HOST_STATES[code], hostMessage: reason });
      }
      this.failQueue(code, reason);
    });
    this.nativePort = port;
    this.send({ kind: 'host', live: true });
    return port;
  }

  async onAnswer(answer) {
    const at = this.queue.findIndex((e) => e.hostId === answer?.contentId);
    if (at < 0) return;
    const [entry] = this.queue.splice(at, 1);
    this.stopClock(entry);
    this.startTimers();
    removePasswords(answer);
    // The download's path is the extension's business, and it names the user's home.
    if (entry.downloaded && answer?.data && typeof answer.data === 'object') delete answer.data.fileDataPath;
    if (entry.carriesPin) {
      const description = answer?.data?.description;
      const wrong = typeof description === 'string' && WRONG_PIN.test(description);
      const opened = answer?.data?.result === 'success';
      if (wrong || opened) await notePinResult(this.origin, wrong).catch(() => {});
    }
    this.releaseEntry(entry);
    entry.sent = false;
    const waiter = entry.waiter;
    entry.waiter = null;
    if (entry.internal) {
      this.finish(entry, null);
      waiter?.(answer);
    } else if (waiter) {
      // The request goes on (the next PIN, the next document): its time runs again.
      this.runClock(entry);
      waiter(answer);
    }
  }

  failQueue(code, reason, except = null, exceptCode = null) {
    const queue = this.queue;
    this.queue = [];
    for (const entry of queue) {
      this.releaseEntry(entry);
      if (entry === except) this.fail(entry, exceptCode, C.t('err_cancelled'));
      else this.fail(entry, code, reason);
    }
  }

  // Ends the host: closing the port ends its input, so it exits and releases
  // whatever provider contexts the page left open.
  endHost(code, reason, except = null, exceptCode = null) {
    const port = this.nativePort;
    this.nativePort = null;
    if (port) {
      port.disconnect();
      this.send({ kind: 'host', live: false });
    }
    this.failQueue(code, reason, except, exceptCode);
  }

  cancel(seq) {
    const entry = this.entries.get(seq);
    if (!entry || entry.done) return;
    // A batch stops between its documents: the one at the host is let finish
    // (and its answer dropped), so the frame's host and its handles live on;
    // so does a request whose certificate is being read for its confirmation.
    if (entry.sent && !entry.batch && !entry.quiet) {
      this.endHost('HOST_EXITED', C.t('err_hostEndedByCancel'),
                   entry, 'CANCELLED');
      return;
    }
    const hook = entry.onCancel;
    entry.onCancel = null;
    this.fail(entry, 'CANCELLED', C.t('err_cancelled'));
    hook?.();
  }

  revoke(origin) {
    if (this.origin !== origin) return;
    const reason = C.t('err_revoked', origin);
    this.endHost('CONSENT_REVOKED', reason);
    for (const entry of [...this.entries.values()]) {
      const hook = entry.onCancel;
      entry.onCancel = null;
      this.fail(entry, 'CONSENT_REVOKED', reason);
      hook?.();
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    sessions.delete(this);
    this.pieces.clear();
    for (const seq of [...this.uploads.keys()]) this.dropUpload(seq);
    for (const entry of [...this.entries.values()]) {
      entry.done = true;
      entry.content = null;
      for (const item of entry.items ?? []) item.content = null;
      clearTimeout(entry.timer);
      this.releaseEntry(entry);
      if (entry.downloadId !== null) discardDownload(entry.downloadId);
      const hook = entry.onCancel;
      entry.onCancel = null;
      hook?.();
      const waiter = entry.waiter;
      entry.waiter = null;
      waiter?.(null);
    }
    this.entries.clear();
    this.queue = [];
    if (this.nativePort) {
      this.nativePort.disconnect();
      this.nativePort = null;
    }
  }
}

function denied(origin) {
  return new RequestError('CONSENT_DENIED', C.t('err_denied', origin, DENIAL_MS / 60000));
}

// A page cannot open windows at will: the consent window opens only for a
// request made while the user acts in the asking frame (a click, a key).
function notActivated(origin) {
  return new RequestError('CONSENT_DENIED', C.t('err_notActivated', origin));
}

function tooManyHosts() {
  return new RequestError('TOO_MANY_HOSTS', C.t('err_tooManyHosts', MAX_HOSTS_PER_ORIGIN));
}

/**
 * The UTF-8 length of the request the host gets, without building it: the
 * JSON of the request with an empty contentFile, plus the content's length
 * (Base64 is ASCII and needs no escape).
 */
function requestBytes(request, content) {
  if (!content) return C.utf8Length(JSON.stringify(request));
  const data = { ...request.data, contentFile: '' };
  return C.utf8Length(JSON.stringify({ ...request, data })) + content.chars;
}

/** How deep arrays and objects nest in `value` (an object is 1), counted up to just past the limit. */
function nestingDepth(value) {
  let deepest = 0;
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, depth] = stack.pop();
    if (depth > deepest) deepest = depth;
    if (deepest > MAX_JSON_DEPTH) break;
    for (const child of Object.values(v)) {
      if (child !== null && typeof child === 'object') stack.push([child, depth + 1]);
    }
  }
  return deepest;
}

/** Base64 characters the frames of a tab hold ahead of their requests. */
function tabUploadChars(tabId) {
  let chars = 0;
  for (const s of sessions) {
    if (s.tabId !== tabId) continue;
    for (const upload of s.uploads.values()) chars += upload.chars;
  }
  return chars;
}

function signingCancelled() {
  return new RequestError('SIGNING_CANCELLED', C.t('err_signingCancelled'));
}

function pinCancelled() {
  return new RequestError('PIN_CANCELLED', C.t('err_pinCancelled'));
}

function resendContent() {
  const e = new RequestError('BAD_REQUEST', C.t('err_resendContent'));
  e.resendContent = true;
  return e;
}

/** Refuses a batch whose documents would not all be signed with one key. */
function checkOneKey(datas, askPin) {
  const key = (d) => (Object.hasOwn(d, 'handleProvider') ? JSON.stringify(['handle', d.handleProvider])
    : JSON.stringify([d.providerName, d.providerType, d.containerName]));
  const first = key(datas[0]);
  if (datas.some((d) => key(d) !== first)) {
    throw new RequestError('BAD_REQUEST', C.t('err_batchOneKey'));
  }
  if (askPin && Object.hasOwn(datas[0], 'handleProvider')) {
    throw new RequestError('BAD_REQUEST', C.t('err_batchAskPinHandle'));
  }
}

/** The form the host makes of a signature request: 'RAW', 'PKCS#7', 'CAdES-BES' or 'CAdES-T'. */
function signatureForm(data) {
  if (data.digest !== undefined) return 'RAW';
  return ['PKCS#7', 'CAdES-BES', 'CAdES-T'].includes(data.signatureType) ? data.signatureType : 'RAW';
}

// Base64 is decoded in slices of this many characters (a multiple of 4).
const DECODE_SLICE = 4 * 1024 * 1024;

/** The bytes of Base64 text, or null when it is not Base64. */
function base64Bytes(text) {
  const clean = text.replace(/=+$/, '');
  if (clean.length % 4 === 1 || !C.isBase64Piece(clean)) return null;
  const out = new Uint8Array(Math.floor(clean.length * 3 / 4));
  let at = 0;
  for (let i = 0; i < clean.length; i += DECODE_SLICE) {
    let slice = clean.slice(i, i + DECODE_SLICE);
    if (slice.length % 4) slice += '='.repeat(4 - (slice.length % 4));
    const bin = atob(slice);
    for (let j = 0; j < bin.length; j++) out[at++] = bin.charCodeAt(j);
  }
  return out;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

/** The last part of a URL's path, as a file name to show. */
function urlFileName(url) {
  try {
    const last = new URL(url).pathname.split('/').filter(Boolean).pop() ?? '';
    try {
      return decodeURIComponent(last);
    } catch {
      return last;
    }
  } catch {
    return '';
  }
}

/**
 * What the confirmation window says of one document: its name and size for
 * a file, the size and the first 8 bytes of the SHA-256 of content, the
 * digest itself when the page hashed the data. Joins content pieces once,
 * for the fingerprint and the host both.
 */
async function describeDocument(item) {
  const data = item.request.data;
  const name = siteText(item.options.fileName) ||
    (item.options.fileUrlResolved ? siteText(urlFileName(item.options.fileUrlResolved)) : '');
  if (data.digest !== undefined) {
    const bytes = typeof data.digest === 'string' ? base64Bytes(data.digest) : null;
    return { kind: 'digest', name, digest: bytes ? hex(bytes) : null };
  }
  if (item.downloaded) return { kind: 'file', name, size: item.size ?? null };
  if (item.document) {
    const doc = item.document;
    if (name) return { kind: 'file', name, size: doc.size };
    return { kind: 'content', name, size: doc.size, fingerprint: doc.hash ? hex(doc.hash.digest().subarray(0, 8)) : null };
  }
  let text = null;
  if (item.content) {
    text = item.content.pieces.join('');
    item.content = { pieces: [text], chars: text.length, bad: null };
  } else if (typeof data.contentFile === 'string') {
    text = data.contentFile;
  }
  if (text === null) return { kind: 'none', name };
  const bytes = base64Bytes(text);
  if (!bytes) return { kind: 'content', name, size: null, fingerprint: null };
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return { kind: 'content', name, size: bytes.length, fingerprint: hex(digest.subarray(0, 8)) };
}

/**
 * The document a request announces in pieces (`options.documentSize`), or
 * null. The content is shown by name and size, or, without a name, by its
 * fingerprint, hashed as the pieces pass.
 */
function checkDocument(request, options) {
  if (options.documentSize === undefined) return null;
  const data = request.data;
  const isData = data && typeof data === 'object' && !Array.isArray(data);
  if (!Number.isSafeInteger(options.documentSize) || options.documentSize < 0 || !isData ||
      data.requestAction !== 'getSignature' || options.fileUrl !== undefined || options.contentPieces !== undefined ||
      ['contentFile', 'digest', 'contentDocument'].some((k) => Object.hasOwn(data, k))) {
    throw new RequestError('BAD_REQUEST', C.t('err_documentWhere'));
  }
  return { size: options.documentSize, id: null, item: null, next: 0, acked: 0, bytesTaken: 0, ended: false,
           hash: siteText(options.fileName) ? null : new Sha256() };
}

/** The bytes of one piece's Base64 (padded on its own), or null. */
function pieceBytes(text) {
  if (typeof Uint8Array.fromBase64 === 'function') {
    try {
      return Uint8Array.fromBase64(text);
    } catch {
      return null;
    }
  }
  return text.length % 4 === 0 ? base64Bytes(text) : null;
}

// SHA-256 a piece at a time: WebCrypto hashes only a whole buffer, and the
// document is never whole here.
class Sha256 {
  constructor() {
    this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    this.block = new Uint8Array(64);
    this.fill = 0;
    this.length = 0;
    this.w = new Int32Array(64);
  }

  update(bytes) {
    this.length += bytes.length;
    let at = 0;
    if (this.fill > 0) {
      const n = Math.min(64 - this.fill, bytes.length);
      this.block.set(bytes.subarray(0, n), this.fill);
      this.fill += n;
      at = n;
      if (this.fill < 64) return;
      this.compress(this.block, 0);
      this.fill = 0;
    }
    for (; at + 64 <= bytes.length; at += 64) this.compress(bytes, at);
    this.block.set(bytes.subarray(at), 0);
    this.fill = bytes.length - at;
  }

  digest() {
    const bits = this.length * 8;
    const tail = new Uint8Array(this.fill < 56 ? 64 : 128);
    tail.set(this.block.subarray(0, this.fill));
    tail[this.fill] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(tail.length - 4, bits >>> 0);
    for (let at = 0; at < tail.length; at += 64) this.compress(tail, at);
    const out = new Uint8Array(32);
    const o = new DataView(out.buffer);
    for (let i = 0; i < 8; i++) o.setUint32(i * 4, this.h[i]);
    return out;
  }

  compress(b, at) {
    const w = this.w;
    const k = SHA256_K;
    const H = this.h;
    for (let i = 0; i < 16; i++) {
      const j = at + i * 4;
      w[i] = (b[j] << 24) | (b[j + 1] << 16) | (b[j + 2] << 8) | b[j + 3];
    }
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15];
      const y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let a = H[0] | 0;
    let bb = H[1] | 0;
    let c = H[2] | 0;
    let d = H[3] | 0;
    let e = H[4] | 0;
    let f = H[5] | 0;
    let g = H[6] | 0;
    let h = H[7] | 0;
    for (let i = 0; i < 64; i++) {
      const s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + s1 + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
      const s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (s0 + ((a & bb) ^ (a & c) ^ (bb & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = bb;
      bb = a;
      a = (t1 + t2) | 0;
    }
    H[0] += a;
    H[1] += bb;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
  }
}

const SHA256_K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

function tooLarge() {
  return new RequestError('TOO_LARGE', C.t('err_tooLarge'));
}

// Whether the host can be started, found by an action it does not know: its
// fixed "Unknow request action" answer proves it runs. No page data goes there.
// What the pages' own hosts met since then counts as a fresher probe.
let probe = null;
const HOST_STATES = { HOST_MISSING: 'missing', HOST_FORBIDDEN: 'forbidden', HOST_EXITED: 'exited' };

function noteHostState(result) {
  if (probe?.pending) return;
  probe = { pending: false, at: Date.now(), result: Promise.resolve(result) };
}

function probeHost() {
  if (probe && (probe.pending || Date.now() - probe.at < STATUS_CACHE_MS)) return probe.result;
  const current = { pending: true, at: 0 };
  current.result = new Promise((resolve) => {
    let port;
    const end = (r) => {
      clearTimeout(timer);
      current.pending = false;
      current.at = Date.now();
      try { port?.disconnect(); } catch { /* gone */ }
      resolve(r);
    };
    const timer = setTimeout(() => end({ host: 'exited', hostMessage: C.t('err_probeTimeout') }),
                             STATUS_PROBE_MS);
    try {
      port = api.runtime.connectNative(HOST_NAME);
      port.onMessage.addListener(() => end({ host: 'ok' }));
      port.onDisconnect.addListener(() => {
        const reason = disconnectReason(port);
        end({ host: HOST_STATES[disconnectCode(reason)], hostMessage: reason });
      });
      port.postMessage({ contentId: 'orvex-status', data: { requestAction: 'orvexStatus' } });
    } catch (e) {
      end({ host: 'missing', hostMessage: e?.message || String(e) });
    }
  });
  probe = current;
  return current.result;
}

api.runtime.onConnect.addListener((pagePort) => {
  const sender = pagePort.sender;
  // Only our own content scripts, running in a tab, may open a session.
  if (pagePort.name !== 'orvex-page' || !sender || sender.id !== api.runtime.id || !sender.tab) {
    pagePort.disconnect();
    return;
  }
  new PageSession(pagePort);
});

// Messages of the extension's own pages (consent, PIN, options).
function fromOwnPage(sender) {
  return sender?.id === api.runtime.id && typeof sender.url === 'string' &&
         sender.url.startsWith(api.runtime.getURL(''));
}

async function onOwnPageMessage(msg) {
  switch (msg?.kind) {
    case 'consent-info': {
      const p = promptsById.get(msg.prompt);
      if (!p) return { gone: true };
      return { origin: C.describeOrigin(p.origin), topOrigin: p.topOrigin, action: ACTION_WORDS[p.action] ?? null,
               actionName: Object.hasOwn(ACTION_WORDS, p.action ?? '') ? p.action : null };
    }
    case 'consent-decision': {
      const p = promptsById.get(msg.prompt);
      if (p && ['once', 'always', 'deny'].includes(msg.decision)) await decide(p, msg.decision);
      return { ok: true };
    }
    case 'dialog-info': {
      const d = dialogs.get(msg.dialog);
      if (!d) return { gone: true };
      return { ...d.info, state: d.state };
    }
    case 'dialog-submit': {
      const d = dialogs.get(msg.dialog);
      if (!d) return { phase: 'done' };
      return d.submit(msg.pin);
    }
    case 'dialog-cancel': {
      dialogs.get(msg.dialog)?.gone();
      return { phase: 'done' };
    }
    case 'revoke': {
      if (typeof msg.origin !== 'string') return { ok: false };
      await removeSite(msg.origin);
      const all = await api.storage.session.get(null);
      const changed = {};
      for (const [k, v] of Object.entries(all)) {
        if (k.startsWith('page:') && v.once?.includes(msg.origin)) {
          changed[k] = { ...v, once: v.once.filter((o) => o !== msg.origin) };
        }
      }
      if (Object.keys(changed).length) await api.storage.session.set(changed);
      for (const s of [...sessions]) s.revoke(msg.origin);
      return { ok: true };
    }
    case 'sites':
      return { sites: (await listSites()).map(({ origin, allowedAt, lastUsed }) => ({ origin, allowedAt, lastUsed })) };
    case 'keepalive':
      return { ok: true };
    default:
      return { ok: false };
  }
}

api.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (!fromOwnPage(sender)) return false;
  onOwnPageMessage(msg).then(sendResponse, (e) => sendResponse({ error: String(e?.message ?? e) }));
  return true;
});
