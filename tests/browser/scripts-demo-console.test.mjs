// Both scripts on the demo service's console page, signed in, evaluated in
// the program's order: the bootstrap while the page is loading, the manager
// once it has loaded.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startDemoService, waitForConsole, collectConsole } from './lib/harness.mjs';
import { BOOTSTRAP, DASHBOARD_PATH, evaluateScript, linesStartingWith, managerFor, panels } from './fixtures/scripts/support.mjs';

const DEMO_EMAIL = 'demo@mirevane.example';
const DEMO_PASSWORD = 'mirevane-demo';

let service;
let browser;
let context;
let page;
let messages;

/** Signs in from node: Chromium keeps no session cookie across origins over plain http. */
async function signIn(origin) {
  const form = new FormData();
  form.set('email', DEMO_EMAIL);
  form.set('password', DEMO_PASSWORD);
  form.set('lang', 'zh-CN');
  const response = await fetch(`${origin}/admin/api_login.php`, { method: 'POST', body: form });
  const answer = await response.json();
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const cookie = response.headers.getSetCookie().find((c) => c.startsWith('mirevane_session='));
  assert.ok(cookie, 'no session cookie');
  const [name, value] = cookie.split(';')[0].split('=');
  return { name, value, url: origin };
}

before(async () => {
  service = await startDemoService();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addCookies([await signIn(service.origin)]);
  page = await context.newPage();
  messages = collectConsole(page);
  await page.goto(service.origin + DASHBOARD_PATH, { waitUntil: 'domcontentloaded' });
  assert.equal(new URL(page.url()).pathname, DASHBOARD_PATH);
  await evaluateScript(page, BOOTSTRAP);
  await page.waitForLoadState('load');
  await evaluateScript(page, managerFor(service.origin));
});
after(async () => {
  await browser?.close();
  await service?.stop();
});

async function closeAll() {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
}

test('the manager meets the bootstrap with one warning and finishes its start', async () => {
  assert.equal(linesStartingWith(messages, '[FloatingWindow] window.open intercepted immediately', 'log').length, 1);
  assert.equal(linesStartingWith(messages, '[FloatingWindow] Failed to redefine window.open:', 'warning').length, 1);
  assert.equal(linesStartingWith(messages, 'Floating window interceptor setup complete', 'log').length, 1);
});

test('the register link opens the register page in a floating window that takes its title', async () => {
  await page.click('#registerLink');
  const url = `${service.origin}/admin/user_register.php`;
  assert.deepEqual((await panels(page)).map((p) => p.src), [url]);
  const frameTitle = await page.frameLocator('.mirevane-floating-window-iframe').locator('title').textContent();
  await page.waitForFunction((title) =>
    document.querySelector('.mirevane-floating-window-title').textContent === title, frameTitle);
  assert.equal(page.url(), service.origin + DASHBOARD_PATH);
  await closeAll();
});

test('the register button\'s window.open onclick opens a floating window', async () => {
  await page.click('#openRegisterButton');
  assert.deepEqual((await panels(page)).map((p) => p.src), [`${service.origin}/admin/user_register.php`]);
  await closeAll();
});

test('a direct call of the page\'s openPreviewWindow goes through the immediate variant (before any click replaces it)', async () => {
  messages.length = 0;
  await page.check('input[name="launcher_style"][value="modern"]');
  await page.evaluate(() => openPreviewWindow());
  await waitForConsole(messages, 'openPreviewWindow intercepted');
  const expected = `${service.origin}/roomuseradmin/user_launcher_preview.php?preview_style=modern`;
  assert.deepEqual((await panels(page)).map((p) => p.src), [expected]);
  assert.equal(linesStartingWith(messages, 'Creating preview window:')[0].text, `Creating preview window: ${expected}`);
  await closeAll();
});

test('the preview button shows the chosen launcher style in a floating window', async () => {
  await page.check('input[name="launcher_style"][value="dark & compact"]');
  await page.click('#previewButton');
  const expected = `${service.origin}/roomuseradmin/user_launcher_preview.php?preview_style=${encodeURIComponent('dark & compact')}`;
  assert.deepEqual((await panels(page)).map((p) => p.src), [expected]);
  await page.frameLocator('.mirevane-floating-window-iframe').getByText('dark & compact').first().waitFor();
  await closeAll();
});

test('a window.open call of the page goes through the request event and returns the panel\'s frame window', async () => {
  messages.length = 0;
  assert.equal(await page.evaluate(() =>
    window.open('user_register.php') === document.querySelector('.mirevane-floating-window-iframe').contentWindow), true);
  await waitForConsole(messages, '[FloatingWindow] Event received:');
  assert.deepEqual((await panels(page)).map((p) => p.src), [`${service.origin}/admin/user_register.php`]);
  await closeAll();
});
