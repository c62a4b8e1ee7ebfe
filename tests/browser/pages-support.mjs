// Helpers shared by the pages-*.test.mjs files: one asset server and one
// Chromium per test file, the demo service on the build's service origin
// (restarted per fault mode), and pages opened under the app origin with an
// optional stored sign-in and a paused page clock.

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_FLAGS,
  SERVICE_ORIGIN,
  SERVICE_PORT,
  collectConsole,
  launchBrowser,
  startAssetServer,
  startDemoService,
} from './lib/harness.mjs';

export const REMOTE_DASHBOARD_URL = `${SERVICE_ORIGIN}/admin/user_dashboard.php`;
export const SERVICE_LOGIN_URL = `${SERVICE_ORIGIN}/admin/user_login.php`;
export const CHECK_API_URL = `${SERVICE_ORIGIN}/admin/api_check.php`;
/** The sign-in page's status gate line when the service is up and the form shows. */
export const FORM_SHOWN = '✓ 系统可访问，显示登录表单';
export const CONTAINERS = ['checkingContainer', 'maintenanceContainer', 'loginContainer'];

// A fixed page-clock start, so stored login times can be exact.
export const CLOCK_START_MS = Date.UTC(2030, 0, 15, 8, 0, 0);
export const CLOCK_START_SECONDS = CLOCK_START_MS / 1000;

/**
 * Starts the asset server and Chromium before the file's tests and ends them,
 * and any demo service started through it, afterwards.
 */
export function usePagesEnvironment() {
  const env = {
    assets: null,
    browser: null,
    service: null,
    /**
     * (Re)starts the demo service on the service origin's port with these fault
     * modes. Its session cookie is marked Secure, as the real service's is over
     * HTTPS: Chromium drops a SameSite=None cookie without it.
     */
    async startService(faults = [], { allowOrigins = [] } = {}) {
      await env.stopService();
      env.service = await startDemoService({
        port: SERVICE_PORT,
        faults,
        allowOrigins: [env.assets.origin, ...allowOrigins],
        extraArgs: ['--secure-cookie'],
      });
      return env.service;
    },
    async stopService() {
      if (env.service) {
        await env.service.stop();
        env.service = null;
      }
    },
    /** Absolute address of a path under the app origin. */
    url(path) {
      return env.assets.origin + path;
    },
    /**
     * Opens a fresh browser context and page.
     *   user:    a value to store as mirevane_user first (an object is stored as JSON, a string as is)
     *   token:   a value to store as mirevane_token first
     *   clock:   pause the page clock at CLOCK_START_MS; timers then run only through page.clock
     *   path:    where to go (omit to stay on the neutral page)
     *   context: browser-context options
     */
    async open(options = {}) {
      const context = await env.browser.newContext(options.context ?? {});
      return preparePage(env, context, options, () => context.close());
    },
    /**
     * Like open(), in a browser of its own with a normal (not incognito)
     * profile that accepts third-party cookies, as the program's web view
     * does: the service's sign-in cookie is set by a cross-site request.
     */
    async openWithCookies(options = {}) {
      const profile = mkdtempSync(path.join(os.tmpdir(), 'mirevane-pages-'));
      mkdirSync(path.join(profile, 'Default'));
      writeFileSync(
        path.join(profile, 'Default', 'Preferences'),
        JSON.stringify({ profile: { cookie_controls_mode: 0, block_third_party_cookies: false } }),
      );
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: CHROMIUM_FLAGS,
      });
      return preparePage(env, context, options, async () => {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      });
    },
  };

  before(async () => {
    env.assets = await startAssetServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.assets?.stop();
    await env.stopService();
  });
  return env;
}

/**
 * Opens a page in `context`, with an optional stored sign-in and paused clock.
 *   user:    a value to store as mirevane_user first (an object is stored as JSON, a string as is)
 *   token:   a value to store as mirevane_token first
 *   clock:   pause the page clock at CLOCK_START_MS; timers then run only through page.clock
 *   countTimerRuns: count in window.timerRuns every run of a setTimeout or setInterval callback
 *   path:    where to go (omit to stay on the neutral page)
 */
async function preparePage(env, context, { user, token, clock = false, countTimerRuns = false, path } = {}, close) {
  const { exitCode, signalCode } = env.assets.process;
  assert.ok(
    exitCode === null && signalCode === null,
    `asset server ended (${exitCode ?? signalCode}):\n${env.assets.output()}`,
  );
  const page = await context.newPage();
  const console = collectConsole(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (user !== undefined || token !== undefined) {
    // A style sheet of the bundle runs no script: a neutral document of the app origin.
    await page.goto(env.url('/css/login.css'));
    await page.evaluate(
      ({ user, token }) => {
        if (user !== undefined) {
          localStorage.setItem('mirevane_user', typeof user === 'string' ? user : JSON.stringify(user));
        }
        if (token !== undefined) localStorage.setItem('mirevane_token', token);
      },
      { user, token },
    );
  }
  if (clock) {
    // Installed a little earlier: time flows until pauseAt, which must lie ahead.
    await page.clock.install({ time: CLOCK_START_MS - 60000 });
    await page.clock.pauseAt(CLOCK_START_MS);
  }
  if (countTimerRuns) {
    // Added after the clock's own script, so it wraps the paused timers.
    await page.addInitScript(() => {
      window.timerRuns = 0;
      for (const name of ['setTimeout', 'setInterval']) {
        const ofPage = window[name];
        window[name] = function (callback, ...rest) {
          const counted = typeof callback !== 'function' ? callback : function (...args) {
            window.timerRuns += 1;
            return callback.apply(this, args);
          };
          return ofPage.call(this, counted, ...rest);
        };
      }
    });
  }
  if (path !== undefined) await page.goto(env.url(path));
  return { context, page, console, errors, close };
}

/** The ids of the sign-in page's containers whose inline display is not "none". */
export function shownContainers(page) {
  return page.evaluate((ids) => ids.filter((id) => {
    const element = document.getElementById(id);
    return element && element.style.display !== 'none';
  }), CONTAINERS);
}

/** Waits until exactly the container `id` is shown, and checks that it alone is. */
export async function waitForContainer(page, id, timeout = 20000) {
  await page.waitForFunction(
    ({ id, ids }) => ids.every((other) => {
      const element = document.getElementById(other);
      const shown = element && element.style.display !== 'none';
      return other === id ? shown : !shown;
    }),
    { id, ids: CONTAINERS },
    { timeout, polling: 50 },
  );
  assert.deepEqual(await shownContainers(page), [id]);
}

/** The console texts so far, for assertions on presence and order. */
export function texts(messages) {
  return messages.map((message) => message.text);
}

/** Index of the first console text that starts with `prefix`, or -1. */
export function lineIndex(messages, prefix) {
  return messages.findIndex((message) => message.text.startsWith(prefix));
}

/** Whether a console line of the given type starts with `prefix`. */
export function hasLine(messages, prefix, type) {
  return messages.some((message) => message.text.startsWith(prefix) && (!type || message.type === type));
}

/** Polls `probe` until it returns a truthy value; rejects after timeoutMs. */
export async function eventually(probe, { timeoutMs = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Lets the page's pending promise continuations and tasks run without moving its clock. */
export function settle(page, ms = 300) {
  return page.waitForTimeout(ms);
}

/** The demo account printed by the demo service when it starts. */
export function demoAccount(service) {
  const output = service.output();
  const email = /demo account e-mail: (\S+)/.exec(output)?.[1];
  const password = /demo account password: (\S+)/.exec(output)?.[1];
  assert.ok(email && password, `demo account not found in:\n${output}`);
  return { email, password };
}
