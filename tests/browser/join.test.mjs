// The build step that joins a page from its pieces (cmake/join_page.cmake),
// on pages made here: what the joined page holds, and each mistake in the
// pieces or their list that must stop the build rather than serve a page
// with a piece missing, doubled, or cut short. No browser is needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const CMAKE = process.env.CMAKE_COMMAND || 'cmake';
const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'cmake', 'join_page.cmake');

// Writes `files` (path under the web folder -> text) to a fresh folder and
// joins `page` with `pieces` listed; returns the exit status, the messages
// and the joined page.
function joinPage(files, page, pieces) {
  const root = mkdtempSync(join(tmpdir(), 'tolvern-join-'));
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const out = join(root, 'out.html');
    const r = spawnSync(CMAKE, ['-DROOT=' + root, '-DPAGE=' + page, '-DPIECES=' + pieces.join('|'), '-DOUT=' + out, '-P', SCRIPT], { encoding: 'utf8' });
    if (r.error) throw r.error;
    let joined = null;
    try { joined = readFileSync(out, 'utf8'); } catch (_) { /* not written */ }
    return { status: r.status, messages: r.stdout + r.stderr, joined };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const PAGE = `<!-- The page.
     Two lines of header. -->

<!doctype html>
<style>
/* @join p/style.css */
</style>
<script>
'use strict';

// @join p/one.js

// @join p/two.js
run();
</script>
`;
const GOOD = {
  'p/page.html': PAGE,
  'p/style.css': '/* The style. */\n\n:root {\n  /* @join shared/tokens.css */\n  color-scheme: light;\n}\nbody { margin: 0; }\n',
  'shared/tokens.css': '/* Tokens: declarations only. */\n\n--bg: #fff;\n\n--text: #000;\n',
  'p/one.js': '// The first piece,\n// on two lines.\n\n// ---- one\n\nfunction one() { return "a;b [c]"; }\n',
  'p/two.js': '// The second piece.\n\nfunction run() { one(); }\n\n\n',
};
const ALL = ['p/style.css', 'shared/tokens.css', 'p/one.js', 'p/two.js'];
const withFiles = extra => ({ ...GOOD, ...extra });

test('a page is its skeleton with every piece in place, without their headers', () => {
  const r = joinPage(GOOD, 'p/page.html', ALL);
  assert.equal(r.status, 0, r.messages);
  // Pieces nest, take the indentation of their line (blank lines stay
  // empty), keep semicolons and brackets, and lose their trailing blank
  // lines; the page ends with one newline.
  assert.equal(r.joined, `<!doctype html>
<style>
:root {
  --bg: #fff;

  --text: #000;
  color-scheme: light;
}
body { margin: 0; }
</style>
<script>
'use strict';

// ---- one

function one() { return "a;b [c]"; }

function run() { one(); }
run();
</script>
`);
});

// Each case: the files changed from GOOD, the pieces listed, and what the
// build says.
const FAULTS = [
  ['a joined piece that is not listed, so editing it would not rebuild',
    {}, ALL.filter(p => p !== 'p/two.js'), /web\/p\/two\.js is joined .* not listed/],
  ['a listed piece that no line joins',
    { 'p/three.js': '// A third piece.\n\nfunction three() {}\n' }, [...ALL, 'p/three.js'], /web\/p\/three\.js is listed .* not joined/],
  ['a piece joined twice, whose names would be declared twice',
    { 'p/page.html': PAGE.replace('// @join p/two.js', '// @join p/two.js\n\n// @join p/one.js') }, ALL, /web\/p\/one\.js is joined twice/],
  ['a piece joined but missing',
    { 'p/page.html': PAGE.replace('p/two.js', 'p/gone.js') }, [...ALL.filter(p => p !== 'p/two.js'), 'p/gone.js'], /web\/p\/gone\.js .* does not exist/],
  ['code right under the header, which would be dropped with it',
    { 'p/two.js': '// The second piece.\nfunction run() { one(); }\n\nconst x = 1;\n' }, ALL, /web\/p\/two\.js: .* one header comment/],
  ['code after a block header on the same paragraph',
    { 'p/style.css': '/* The style. */\nbody { margin: 0; }\n\n/* @join shared/tokens.css */\n' }, ALL, /web\/p\/style\.css: .* one header comment/],
  ['a piece without a header',
    { 'p/two.js': 'function run() { one(); }\n\nconst x = 1;\n' }, ALL, /web\/p\/two\.js: .* one header comment/],
  ['a piece with nothing after its header',
    { 'p/two.js': '// The second piece.\n\n\n' }, ALL, /web\/p\/two\.js has nothing after its header/],
  ['a piece that would close the inline script',
    { 'p/one.js': '// The first piece.\n\nconst tag = "</SCRIPT>";\n' }, ALL, /web\/p\/one\.js contains "<\/script"/],
  ['a join line with more than one path',
    { 'p/page.html': PAGE.replace('// @join p/two.js', '// @join p/two.js p/one.js') }, ALL, /a join line is .* not "\/\/ @join p\/two\.js p\/one\.js"/],
];
for (const [what, files, pieces, says] of FAULTS) {
  test('the build stops at ' + what, () => {
    const r = joinPage(withFiles(files), 'p/page.html', pieces);
    assert.notEqual(r.status, 0, 'joined anyway:\n' + r.joined);
    assert.match(r.messages.replace(/\s+/g, ' '), says);
    assert.equal(r.joined, null, 'no page is written');
  });
}
