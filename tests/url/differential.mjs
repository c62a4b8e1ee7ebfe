// Differential check of the URL parser against Node's built-in URL: the WPT
// inputs plus generated inputs (valid, near-valid and hostile, from a fixed
// seed) go through both; accept/reject and href must agree.
//
// Where Node itself departs from the URL Standard, the case is listed under
// a named, explained category in `nodeDeviations` below and does not fail
// the run; every other difference does.
//
// Environment: MIREVANE_URL_CLI (the url_cli binary), MIREVANE_WPT_DIR
// (optional). Exit code 0 when every difference is explained.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { generateInputs } from './url-inputs.mjs';

const cli = process.env.MIREVANE_URL_CLI;
if (!cli) {
  console.error('MIREVANE_URL_CLI is not set');
  process.exit(2);
}

function wptCases() {
  const dir = process.env.MIREVANE_WPT_DIR;
  const file = dir && path.join(dir, 'urltestdata.json');
  if (!file || !existsSync(file)) {
    console.error(`web-platform-tests data not found: ${file}`);
    process.exit(1);
  }
  return JSON.parse(readFileSync(file, 'utf8'))
    .filter((test) => typeof test === 'object')
    .map((test) => [test.input, test.base]);
}

function runNode([input, base]) {
  try {
    return { href: (base === null ? new URL(input) : new URL(input, base)).href };
  } catch {
    return { failure: true };
  }
}

function runOurs(cases) {
  const result = spawnSync(cli, [], {
    input: JSON.stringify(cases),
    maxBuffer: 1 << 30,
    encoding: 'utf8',
  });
  if (result.status !== 0) {
    throw new Error(`url_cli failed (${result.status}): ${result.stderr}`);
  }
  return JSON.parse(result.stdout);
}

// The host of a serialised special URL, read without a URL parser.
const hostnameOf = (href) => /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/]*@)?([^/:?#]*)/.exec(href)?.[1] ?? '';

// Hebrew, Arabic, Syriac, Thaana, N'Ko and the other right-to-left blocks.
const rightToLeft = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe]|[\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;


// Node 20 bundles ada 2.9.2, which follows an older edition of the URL
// Standard and its own copy of the UTS #46 data. Each entry names the rule
// Node breaks; `matches` recognises the case from the two answers.
const nodeDeviations = [
  {
    name: 'path percent-encode set lacks "^"',
    explain:
      'The standard\'s path percent-encode set is the query set plus "?", "^", "`", "{" and "}"; ' +
      'Node leaves "^" unencoded in paths.',
    matches: (input, base, ours, node) =>
      ours.href !== undefined && node.href !== undefined &&
      ours.href.replaceAll('%5E', '^') === node.href.replaceAll('%5E', '^'),
  },
  {
    name: 'opaque path space before "?" or "#"',
    explain:
      'In the opaque path state a U+0020 SPACE that is followed by "?" or "#" is appended as "%20"; ' +
      'Node appends a plain space (or strips it).',
    matches: (input, base, ours, node) =>
      ours.href !== undefined && node.href !== undefined &&
      ours.href.replace(/%20(?=[?#])/, ' ') === node.href,
  },
  {
    name: 'ASCII domain labels beginning "xn--"',
    explain:
      'Domain to ASCII only lowercases a domain that is all ASCII (beStrict false); it does not ' +
      'decode or validate its "xn--" labels. Node rejects such hosts when the Punycode is invalid.',
    matches: (input, base, ours, node) =>
      ours.href !== undefined && node.failure && /(^|\.)xn--/.test(hostnameOf(ours.href)),
  },
  {
    name: 'relative reference against an opaque-path base',
    explain:
      'In the no scheme state, a base with an opaque path (such as "data:text/plain,x") accepts ' +
      'only a fragment ("#..."); anything else is a missing-scheme-non-relative-URL failure. ' +
      'Node resolves such input against the base\'s path instead.',
    matches: (input, base, ours, node) =>
      base !== null && /^[a-z][a-z0-9+.-]*:[^/]/i.test(base) &&
      ours.failure === 'relative URL with a cannot-be-a-base base' && node.href !== undefined,
  },
  {
    name: 'CheckBidi',
    explain:
      'Domain to ASCII runs UTS #46 with CheckBidi true: once a domain holds a right-to-left ' +
      'label, every label must satisfy the Bidi Rule of RFC 5893 (so "127.א", "-lead.א" or a ' +
      'label mixing "a" and "א" fail). Node accepts these hosts.',
    matches: (input, base, ours, node) =>
      rightToLeft.test(input) && ours.failure === 'invalid international domain name' &&
      node.href !== undefined,
  },
  {
    name: 'double-dot segment ending a non-special path',
    explain:
      'In the path state, a ".." (or "%2e%2e" etc.) segment that is not followed by "/" shortens ' +
      'the path and then appends the empty string, so "foo://h/.." has the path "/"; Node ' +
      'leaves the path empty ("foo://h").',
    matches: (input, base, ours, node) =>
      ours.href !== undefined && node.href !== undefined &&
      ours.href.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#]*)\/(?=[?#]|$)/i, '$1') === node.href,
  },
];

function explain(input, base, ours, node) {
  return nodeDeviations.find((deviation) => deviation.matches(input, base, ours, node));
}

function main() {
  const cases = [...wptCases(), ...generateInputs(0x5eed, 12000)].map(([input, base]) => [
    input.toWellFormed(),
    base === null || base === undefined ? null : base.toWellFormed(),
  ]);
  const ours = runOurs(cases);
  const explained = new Map();
  const unexplained = [];
  let agree = 0;
  cases.forEach(([input, base], i) => {
    const node = runNode([input, base]);
    const mine = ours[i];
    const same = (mine.failure !== undefined) === (node.failure !== undefined) && mine.href === node.href;
    if (same) {
      agree += 1;
      return;
    }
    const deviation = explain(input, base, mine, node);
    if (deviation) {
      const list = explained.get(deviation.name) ?? [];
      list.push({ input, base, ours: mine, node });
      explained.set(deviation.name, list);
    } else {
      unexplained.push({ input, base, ours: mine, node });
    }
  });
  console.log(`${cases.length} inputs: ${agree} agree with Node`);
  for (const deviation of nodeDeviations) {
    const list = explained.get(deviation.name) ?? [];
    if (list.length === 0) continue;
    console.log(`${list.length} differ by Node's deviation "${deviation.name}": ${deviation.explain}`);
    for (const item of list.slice(0, 3)) console.log('   e.g.', JSON.stringify(item));
  }
  if (unexplained.length > 0) {
    console.log(`${unexplained.length} unexplained differences:`);
    for (const item of unexplained.slice(0, 40)) console.log('  ', JSON.stringify(item));
    process.exit(1);
  }
}

main();
