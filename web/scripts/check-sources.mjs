// Fails the build when page code could turn text into markup or code: the
// pages show text from outside (simulator details, update notes, support
// errors) and must only ever set it as text.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

// The folder to check: web/src, or the one named on the command line.
const root = process.argv[2] ?? fileURLToPath(new URL('../src', import.meta.url));
const FORBIDDEN = [
  [/\binnerHTML\b/, 'innerHTML'],
  [/\bouterHTML\b/, 'outerHTML'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML'],
  [/\bdocument\s*\.\s*write(ln)?\b/, 'document.write'],
  [/\beval\s*\(/, 'eval'],
  [/\bnew\s+Function\b/, 'new Function'],
];

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (/\.(ts|js|mjs)$/.test(name)) yield path;
  }
}

let failures = 0;
for (const path of files(root)) {
  readFileSync(path, 'utf8')
    .split('\n')
    .forEach((line, index) => {
      for (const [pattern, name] of FORBIDDEN) {
        if (pattern.test(line)) {
          console.error(`${relative(root, path)}:${index + 1}: ${name} is not allowed in page code`);
          failures += 1;
        }
      }
    });
}
if (failures) process.exit(1);
