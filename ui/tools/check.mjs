// Checks the interface folder the build embeds: every page's scripts and
// preloads exist, no page carries an inline script or handler attribute, and
// every import of every module (static, or dynamic of a relative path)
// resolves to a file of the folder.
// Usage: node tools/check.mjs <folder>
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

const root = resolve(process.argv[2] ?? 'www');
const problems = [];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

function target(from, ref) {
  if (/^[a-z]+:/i.test(ref)) return null;  // another scheme: not ours to check
  return ref.startsWith('/') ? join(root, ref) : resolve(dirname(from), ref);
}

// The modules a script imports: its leading import statements (spaced or
// minified) and every dynamic import of a relative path.
function moduleImports(text) {
  const refs = [];
  const statement = /\s*(?:\/\/[^\n]*\n|\/\*[\s\S]*?\*\/)*\s*import\s*(?:[^'";()]*?\bfrom\s*)?['"]([^'"]+)['"]\s*;?/y;
  for (let m; (m = statement.exec(text));) refs.push(m[1]);
  for (const m of text.matchAll(/\bimport\(\s*['"]((?:\.\.?\/|\/)[^'"]+)['"]\s*\)/g)) refs.push(m[1]);
  return refs;
}

for (const file of walk(root)) {
  const name = relative(root, file);
  const text = readFileSync(file, 'utf8');
  if (file.endsWith('.html')) {
    for (const m of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      if (!/\bsrc=/.test(m[1]) && m[2].trim()) problems.push(`${name}: inline script`);
    }
    if (/<[^>]+\son[a-z]+\s*=/i.test(text)) problems.push(`${name}: inline event handler attribute`);
    for (const m of text.matchAll(/\b(?:src|href)="([^"]+)"/g)) {
      const t = target(file, m[1]);
      if (t && !existsSync(t)) problems.push(`${name}: missing ${m[1]}`);
    }
  } else if (file.endsWith('.js')) {
    for (const ref of moduleImports(text)) {
      const t = target(file, ref);
      if (!t || !existsSync(t)) problems.push(`${name}: unresolved import ${ref}`);
    }
  }
}

if (problems.length) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`${relative(process.cwd(), root) || '.'}: ok`);
