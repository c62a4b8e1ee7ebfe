// Runs the URL benchmark: ours (url_bench) and Node's `new URL()` on the same
// corpora, printing nanoseconds per URL and URLs per second for both.
//
//   node run.mjs <path/to/url_bench> [wpt-dir] [realistic-count]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [bench, wptDir = path.join(here, '../../tests/url/wpt'), count = '20000'] = process.argv.slice(2);
if (!bench) {
  console.error('usage: node run.mjs <path/to/url_bench> [wpt-dir] [realistic-count]');
  process.exit(2);
}

const work = mkdtempSync(path.join(tmpdir(), 'url-bench-'));
const corpora = [];

const wptFile = path.join(wptDir, 'urltestdata.json');
if (existsSync(wptFile)) {
  const pairs = JSON.parse(readFileSync(wptFile, 'utf8'))
    .filter((test) => typeof test === 'object')
    .map((test) => [test.input, test.base]);
  const file = path.join(work, 'wpt.json');
  writeFileSync(file, JSON.stringify(pairs));
  corpora.push({ label: 'wpt-urltestdata', file });
} else {
  console.log(`no WPT data at ${wptDir}; realistic corpus only`);
}
const realistic = path.join(work, 'realistic.json');
execFileSync(process.execPath, [path.join(here, 'gen-corpus.mjs'), realistic, count], { stdio: 'inherit' });
corpora.push({ label: 'realistic', file: realistic });
const combined = path.join(work, 'combined.json');
writeFileSync(combined, JSON.stringify(corpora.flatMap(({ file }) => JSON.parse(readFileSync(file, 'utf8')))));
corpora.push({ label: 'wpt+realistic', file: combined });

function parseAll(cases) {
  let checksum = 0;
  for (const [input, base] of cases) {
    try {
      checksum += (base === null ? new URL(input) : new URL(input, base)).href.length;
    } catch {
      checksum += 1;
    }
  }
  return checksum;
}

function timeNode(cases) {
  let checksum = parseAll(cases);
  let best = Infinity;
  for (let round = 0; round < 7; round += 1) {
    let urls = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    while (elapsed < 300_000_000n) {
      checksum += parseAll(cases);
      urls += cases.length;
      elapsed = process.hrtime.bigint() - start;
    }
    best = Math.min(best, Number(elapsed) / urls);
  }
  return { best, checksum };
}

for (const { label, file } of corpora) {
  process.stdout.write(execFileSync(bench, [file, label], { encoding: 'utf8' }));
  const cases = JSON.parse(readFileSync(file, 'utf8'));
  const { best, checksum } = timeNode(cases);
  console.log(
    `${'node'.padEnd(10)} ${label.padEnd(28)} ${String(cases.length).padStart(8)} URLs ` +
    `${best.toFixed(1).padStart(9)} ns/URL ${(1e9 / best).toFixed(0).padStart(12)} URLs/s  (checksum ${checksum})`,
  );
}
