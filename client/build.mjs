#!/usr/bin/env node
// Makes dist/orvex-signer.global.js, the classic-script form of the module for
// pages that load no modules: the same code in a function, its exports on one
// global, OrvexSignerClient. `--check` only says whether the file is current.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, 'orvex-signer.js'), 'utf8');
const names = [...source.matchAll(/^export (?:const|class|function|async function) (\w+)/gm)].map((m) => m[1]);
if (/^\s*(import|export)\s*[{*]/m.test(source)) {
  console.error('orvex-signer.js has an import or export list; the plain script cannot hold it');
  process.exit(1);
}
const body = source.replace(/^export /gm, '');
const text = `// Generated from orvex-signer.js by build.mjs; edit that file and run \`node build.mjs\`.\n` +
  `// A classic script: defines globalThis.OrvexSignerClient = { ${names.join(', ')} }.\n` +
  `(function (globalThis) {\n'use strict';\n${body}\n` +
  `globalThis.OrvexSignerClient = Object.freeze({ ${names.join(', ')} });\n` +
  `})(typeof globalThis !== 'undefined' ? globalThis : this);\n`;
const out = path.join(here, 'dist', 'orvex-signer.global.js');
if (process.argv.includes('--check')) {
  const current = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
  if (current !== text) {
    console.error('dist/orvex-signer.global.js is not current: run node client/build.mjs');
    process.exit(1);
  }
} else {
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, text);
  console.log(`wrote ${path.relative(process.cwd(), out)}`);
}
