// Bundles the libraries preloaded into every script instance: one browser
// IIFE per library that stores its export in a global variable, in the order
// the engine runs them. Usage: node bundle.mjs OUTDIR
import * as esbuild from 'esbuild';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2];
if (!outdir) {
  console.error('usage: node bundle.mjs OUTDIR');
  process.exit(2);
}
mkdirSync(outdir, { recursive: true });

// file, entry point, global variable
export const libraries = [
  ['bcd.js', join(here, 'bcd.js'), 'bcd'],
  ['buffer.js', 'buffer', 'Buffer'],
  ['lodash.js', 'lodash', 'lodash'],
  ['crypto-js.js', 'crypto-js', 'cryptoJs'],
  ['moment.js', 'moment', 'moment'],
  ['xml-js.js', 'xml-js', 'xmlJs'],
  ['formulajs.js', '@formulajs/formulajs', 'formulajsformulajs'],
  ['iconv-lite.js', 'iconv-lite', 'iconvLite'],
];

for (const [file, entry, globalName] of libraries) {
  await esbuild.build({
    entryPoints: [entry],
    absWorkingDir: here,
    bundle: true,
    format: 'iife',
    // A private global: the engine moves the value to the public names.
    globalName: '__udp_lib_' + globalName,
    platform: 'browser',
    target: 'es2020',
    // Node-only modules: the libraries probe for them and carry on without.
    external: ['stream', 'crypto'],
    // Every library but buffer itself shares the instance's one Buffer class.
    alias: globalName === 'Buffer' ? {} : { buffer: join(here, 'buffer-shim.js') },
    legalComments: 'none',
    minify: true,
    logLevel: 'warning',
    outfile: join(outdir, file),
  });
  // "var NAME=(()=>{...})();" becomes the expression "(()=>{...})();": the
  // script's completion value is then the library, and no global is left over.
  const out = join(outdir, file);
  const text = readFileSync(out, 'utf8');
  const head = new RegExp(`^("use strict";)?var __udp_lib_${globalName}=`);
  if (!head.test(text)) throw new Error(`${file}: unexpected bundle start`);
  writeFileSync(out, text.replace(head, '$1'));
}
console.log(`bundled ${libraries.length} libraries into ${outdir}`);
