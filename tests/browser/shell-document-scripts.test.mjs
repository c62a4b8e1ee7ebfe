// The text the window shell installs for a document script, run in Chromium
// the way WebView2 runs a script added on document creation: in every
// document and every frame, before the page's own scripts. The text itself
// keeps the script to top-level documents of its origin (port included) and
// holds a "parsed" script back until the document has been parsed.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startPageServer } from './lib/harness.mjs';

function cli() {
  const file = process.env.MIREVANE_DOCUMENT_SCRIPT_CLI ??
    path.join(process.env.MIREVANE_BUILD_DIR ?? 'build', 'tests/browser/document_script_cli');
  if (!existsSync(file)) throw new Error('document_script_cli not found: set MIREVANE_DOCUMENT_SCRIPT_CLI');
  return file;
}

function documentScript(source, stage, origin) {
  const result = spawnSync(cli(), { input: JSON.stringify({ source, stage, origin }), encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`document_script_cli failed: ${result.stderr}`);
  return result.stdout;
}

// What each run of the script saw of its document.
const probe = (stage) => `(function () {
  window.runs = (window.runs || []).concat([{
    stage: ${JSON.stringify(stage)},
    readyState: document.readyState,
    body: Boolean(document.body),
    pageScriptRan: typeof window.pageScriptRan !== 'undefined',
  }]);
})();`;

const TOP = `<!DOCTYPE html><html><head><script>window.pageScriptRan = true;</script></head>
<body><p>top</p><iframe src="/frame.html"></iframe></body></html>`;
const FRAME = '<!DOCTYPE html><html><body><p>frame</p></body></html>';

let servers;
let browser;
before(async () => {
  servers = [await startPageServer({ '/top.html': TOP, '/frame.html': FRAME }),
    await startPageServer({ '/top.html': TOP, '/frame.html': FRAME })];
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const server of servers ?? []) await server.stop();
});

async function runsIn(url, origin) {
  const context = await browser.newContext();
  try {
    await context.addInitScript(documentScript(probe('start'), 'start', origin));
    await context.addInitScript(documentScript(probe('parsed'), 'parsed', origin));
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    const frame = page.frames().find((f) => f !== page.mainFrame());
    return {
      top: await page.evaluate(() => window.runs ?? null),
      frame: await frame.evaluate(() => window.runs ?? null),
    };
  } finally {
    await context.close();
  }
}

test('a top-level document of the origin gets both, each at its stage; its frames get neither', async () => {
  const origin = servers[0].origin;
  const { top, frame } = await runsIn(`${origin}/top.html`, origin);
  assert.deepEqual(top, [
    { stage: 'start', readyState: 'loading', body: false, pageScriptRan: false },
    { stage: 'parsed', readyState: 'interactive', body: true, pageScriptRan: true },
  ]);
  assert.equal(frame, null);
});

test('documents of another origin get neither: another port, another host name', async () => {
  const origin = servers[0].origin;
  const otherPort = `${servers[1].origin}/top.html`;
  const otherHost = `http://127.0.0.1:${servers[0].port}/top.html`;
  for (const url of [otherPort, otherHost]) {
    assert.deepEqual(await runsIn(url, origin), { top: null, frame: null }, url);
  }
});
