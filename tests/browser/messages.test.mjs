// The extension's messages, in plain node: every key its pages, scripts and
// manifest use is in every locale, and the locales agree on their keys and
// placeholders. A key missing in one language shows as its bare name there; a
// placeholder missing shows "$SITE$" or drops the site's name from a sentence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { extensionDir } from './support/env.mjs';

const localesDir = path.join(extensionDir, '_locales');
const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));

/** The extension's files below `dir` whose names end in one of `exts`, _locales and icons left out. */
function filesOf(dir, exts) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!['_locales', 'icons', 'policy'].includes(entry.name)) out.push(...filesOf(p, exts));
    } else if (exts.some((e) => entry.name.endsWith(e))) {
      out.push(p);
    }
  }
  return out;
}

/** The top-level keys of a messages.json in the order written, repeats kept (JSON.parse keeps the last). */
function writtenKeys(text) {
  return [...text.matchAll(/^ {2}"([^"]+)"\s*:/gm)].map((m) => m[1]);
}

/** Every message key the extension names, with where: `t('k')`, getMessage('k'), data-i18n*, __MSG_k__. */
function usedKeys(files) {
  const used = [];
  const patterns = [
    /\b(?:t|getMessage)\(\s*(['"`])([A-Za-z0-9_@]+)\1/g, // a literal key; a computed one names none
    /\bdata-i18n(?:-[a-z-]+)?="([^"]*)"/g,
    /__MSG_([A-Za-z0-9_@]+)__/g,
  ];
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    for (const re of patterns) {
      for (const m of text.matchAll(re)) used.push({ key: m[m.length - 1], file: path.basename(file) });
    }
  }
  return used;
}

const locales = fs.readdirSync(localesDir).sort();
const messages = Object.fromEntries(locales.map((l) => {
  const text = fs.readFileSync(path.join(localesDir, l, 'messages.json'), 'utf8');
  return [l, { text, json: JSON.parse(text) }];
}));

// Placeholders by name as the browser matches them (without regard to case),
// each with what it stands for, and the $NAME$ the message refers to.
function placeholdersOf(entry) {
  const declared = Object.fromEntries(Object.entries(entry.placeholders ?? {})
    .map(([name, p]) => [name.toLowerCase(), p.content]));
  const referred = [...new Set([...entry.message.matchAll(/\$([A-Za-z0-9_@]+)\$/g)].map((m) => m[1].toLowerCase()))]
    .sort();
  return { declared, referred };
}

test('the extension ships English and Russian, English the default', () => {
  assert.equal(manifest.default_locale, 'en');
  for (const l of ['en', 'ru']) assert.ok(locales.includes(l), `no _locales/${l}`);
});

test('every key the extension uses is in every locale', () => {
  const used = usedKeys([...filesOf(extensionDir, ['.js', '.html']), path.join(extensionDir, 'manifest.json')]);
  // The check must see the pages' keys at all: the manifest's name and a window's text.
  for (const key of ['extName', 'consentAllow', 'optionsRevoke']) {
    assert.ok(used.some((u) => u.key === key), `the scan found no use of ${key}`);
  }
  for (const l of locales) {
    const missing = used.filter((u) => !Object.hasOwn(messages[l].json, u.key));
    assert.deepEqual(missing.map((u) => `${u.key} (${u.file})`), [], `missing in _locales/${l}`);
  }
});

test('the locales have the same keys, each once, with the same placeholders', () => {
  const base = messages.en.json;
  for (const l of locales) {
    const { text, json } = messages[l];
    const written = writtenKeys(text);
    // Keys match without regard to case in the browser: "siteName" and "sitename" are one.
    const seen = new Set();
    const repeated = written.filter((k) => (seen.has(k.toLowerCase()) ? true : (seen.add(k.toLowerCase()), false)));
    assert.deepEqual(repeated, [], `keys written twice in _locales/${l}`);
    assert.deepEqual(Object.keys(json).sort(), Object.keys(base).sort(), `_locales/${l} and _locales/en differ`);
    for (const [key, entry] of Object.entries(json)) {
      assert.match(key, /^[A-Za-z0-9_@]+$/, `${l}: ${key} is not a message name`);
      assert.ok(typeof entry.message === 'string' && entry.message.trim(), `${l}: ${key} has no message`);
      const mine = placeholdersOf(entry);
      assert.deepEqual(mine.referred, Object.keys(mine.declared).sort(),
                       `${l}: ${key} refers to other placeholders than it declares`);
      if (base[key]) assert.deepEqual(mine, placeholdersOf(base[key]), `${l}: ${key}'s placeholders differ from en`);
    }
  }
});

test('the Russian messages are Russian', () => {
  // The product's name stays as it is; every other text has words to translate.
  const KEPT = new Set(['extName', 'localeCode']);
  const untranslated = Object.entries(messages.ru.json)
    .filter(([key, entry]) => !KEPT.has(key) && !/[а-яё]/i.test(entry.message))
    .map(([key]) => key);
  assert.deepEqual(untranslated, []);
  assert.equal(messages.ru.json.localeCode.message, 'ru');
});
