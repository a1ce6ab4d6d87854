// `npm pack` in client/ makes a package with its types, and a typed page that
// imports it by name type-checks against what was packed, while the misuses
// beside it do not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const clientDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'client');
const npm = process.env.ORVEX_NPM || 'npm';

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

test('the packed package holds the module, the plain script and the types, and a typed page checks against it', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-pack-'));
  try {
    const [info] = JSON.parse(run(npm, ['pack', '--json', '--pack-destination', dir], clientDir));
    // The READMEs tell users the name of the file npm pack makes.
    for (const readme of [path.join(clientDir, 'README.md'), path.join(clientDir, '..', 'README.md')]) {
      assert.ok(fs.readFileSync(readme, 'utf8').includes(info.filename), `${readme} lacks ${info.filename}`);
    }
    assert.deepEqual(info.files.map((f) => f.path).sort(),
                     ['README.md', 'dist/orvex-signer.global.js', 'orvex-signer.d.ts', 'orvex-signer.js',
                      'package.json']);
    // A project that has the package installed by name, as an integrator's would.
    const project = path.join(dir, 'project');
    const installed = path.join(project, 'node_modules', 'orvex-signer');
    fs.mkdirSync(installed, { recursive: true });
    run('tar', ['-xzf', path.join(dir, info.filename), '-C', installed, '--strip-components=1'], dir);
    // The typed page and the calls the types must refuse, each marked @ts-expect-error.
    for (const name of ['sign-page.ts', 'misuses.ts', 'tsconfig.json']) {
      fs.copyFileSync(path.join(clientDir, 'example', name), path.join(project, name));
    }
    const tsc = path.join(clientDir, 'node_modules', 'typescript', 'bin', 'tsc');
    run(process.execPath, [tsc, '--noEmit', '-p', project], project);

    // A misuse is caught: the types are really checked.
    fs.appendFileSync(path.join(project, 'sign-page.ts'),
                      "\nexport const wrong: Promise<number> = new OrvexSigner().listContainers('p');\n");
    const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', project], { cwd: project, encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stdout, /sign-page\.ts.*TS2322/);

    // The module itself loads by name in node, as a bundler would resolve it.
    const pkg = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
    assert.equal(pkg.exports['.'].types, './orvex-signer.d.ts');
    const out = run(process.execPath, ['--input-type=module', '-e',
                                       "import('orvex-signer').then((m) => console.log(m.VERSION, typeof m.OrvexSigner))"],
                    project);
    assert.equal(out.trim(), `${pkg.version} function`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
