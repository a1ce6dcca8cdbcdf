// The web build refuses page code that could turn text into markup or code.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const SCRIPT = fileURLToPath(new URL('../../web/scripts/check-sources.mjs', import.meta.url));

function check(files) {
  const dir = mkdtempSync(join(tmpdir(), 'vantrel-web-sources-'));
  try {
    mkdirSync(join(dir, 'sub'));
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    return spawnSync(process.execPath, [SCRIPT, dir], { encoding: 'utf8' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the web sources themselves pass', () => {
  const result = spawnSync(process.execPath, [SCRIPT], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
});

test('each forbidden call fails the check and is named', () => {
  const cases = [
    ['node.innerHTML = text;', 'innerHTML'],
    ['const html = node.outerHTML;', 'outerHTML'],
    ["node.insertAdjacentHTML('beforeend', text);", 'insertAdjacentHTML'],
    ['document.write(text);', 'document.write'],
    ['eval(text);', 'eval'],
    ["const f = new Function('return 1');", 'new Function'],
  ];
  for (const [line, name] of cases) {
    const result = check({ 'ok.ts': 'node.textContent = text;\n', 'sub/bad.ts': `// x\n${line}\n` });
    assert.equal(result.status, 1, `${name} passed the check`);
    assert.match(result.stderr, new RegExp(`sub/bad\\.ts:2: ${name} is not allowed`));
  }
  const fine = check({ 'ok.ts': "node.textContent = text;\nconst evaluate = 1;\nconst innerHTMLish = 'x';\n" });
  assert.equal(fine.status, 0, fine.stderr);
});
