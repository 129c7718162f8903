// Builds the folder the native build embeds: the static files of www/ and
// the bundles of src/ (entry points main.js, pdf-export.js and
// index-worker.js, and the chunks they share or import on demand, such as
// the workspace's libraries),
// plain files with no network use at run time.
// Usage: node tools/bundle.mjs <out>
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] ?? join(ui, 'dist'));
if (!existsSync(join(ui, 'node_modules', 'esbuild'))) {
  console.error(`ui: node_modules missing; run "npm ci" in ${ui} (scripts/ui-setup does it)`);
  process.exit(1);
}
const { build } = await import('esbuild');
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(ui, 'www'), out, { recursive: true });
await build({
  entryPoints: { main: join(ui, 'src', 'main.js'), 'pdf-export': join(ui, 'src', 'pdf-export.js'), 'index-worker': join(ui, 'src', 'index-worker.js') },
  outdir: join(out, 'assets'),
  bundle: true,
  splitting: true,
  chunkNames: 'chunk-[hash]',
  format: 'esm',
  target: 'es2020',
  minify: true,
  legalComments: 'eof',
  logLevel: 'warning',
  charset: 'utf8',
});
