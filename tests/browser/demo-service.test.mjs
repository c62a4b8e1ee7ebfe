// The demo service itself: endpoints, the session cookie, CORS, fault modes
// and its life cycle. Plain fetch from node where headers are what counts;
// Chromium where the browser's own CORS and page behaviour are the point.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  DEMO_EMAIL,
  DEMO_PASSWORD,
  demoServiceBinary,
  launchBrowser,
  signInFromNode,
  startDemoService,
  startPageServer,
} from './lib/harness.mjs';
const APP_ORIGINS = ['mirevane://localhost', 'http://mirevane.localhost'];

function loginForm({ email = DEMO_EMAIL, password = DEMO_PASSWORD, lang = 'zh-CN' } = {}) {
  const form = new FormData();
  form.append('email', email);
  form.append('password', password);
  form.append('lang', lang);
  return form;
}

function signIn(service, fields, headers = {}) {
  return fetch(`${service.origin}/admin/api_login.php`, {
    method: 'POST',
    body: loginForm(fields),
    headers,
  });
}

function sessionCookieOf(response) {
  const header = response.headers.getSetCookie().find((c) => c.startsWith('mirevane_session='));
  return header && header.split(';')[0];
}

/** Resolves to 'pending' if the promise has not settled after ms, else its value. */
function settledWithin(promise, ms) {
  let timer;
  const pending = new Promise((resolve) => (timer = setTimeout(() => resolve('pending'), ms)));
  return Promise.race([promise, pending]).finally(() => clearTimeout(timer));
}

/** Runs the binary to its end (bounded); resolves to {code, stdout, stderr}. */
function runToEnd(args, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(demoServiceBinary(), args);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`did not end: ${args.join(' ')}`));
    }, timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

function waitForExit(child, timeoutMs) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('process did not end')), timeoutMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(code ?? signal);
    });
  });
}

describe('endpoints', () => {
  let service;
  before(async () => (service = await startDemoService()));
  after(() => service.stop());

  test('status endpoint answers {"ok":true} as JSON, not cacheable', async () => {
    const response = await fetch(`${service.origin}/admin/api_check.php`);
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^application\/json/);
    assert.equal(response.headers.get('cache-control'), 'no-store');
    assert.equal(await response.text(), '{"ok":true}');
  });

  test('demo account signs in with the user record and a lasting HttpOnly session cookie', async () => {
    const before = Math.floor(Date.now() / 1000);
    const response = await signIn(service);
    const body = await response.json();
    assert.equal(response.status, 200);
    assert.equal(body.ok, true);
    assert.equal(body.data.email, DEMO_EMAIL);
    assert.ok(body.data.id);
    assert.equal(typeof body.data.contact_name, 'string');
    assert.ok(body.data.login_time >= before && body.data.login_time <= before + 5);

    const cookie = response.headers.getSetCookie().find((c) => c.startsWith('mirevane_session='));
    assert.ok(cookie, 'session cookie set');
    const attributes = cookie.split(';').map((part) => part.trim().toLowerCase());
    assert.ok(attributes.includes('httponly'));
    assert.ok(attributes.includes('samesite=none'));
    assert.ok(!attributes.includes('secure'), 'plain http: no Secure unless asked for');
    const maxAge = attributes.find((a) => a.startsWith('max-age='));
    assert.ok(maxAge && Number(maxAge.slice(8)) >= 86400, 'persists across restarts');
  });

  test('refused sign-ins: error text, no cookie, password never logged or reported', async () => {
    const cases = [
      { fields: { password: 'wrong-secret-1' }, error: '邮箱或密码错误' },
      { fields: { email: 'other@mirevane.example', password: DEMO_PASSWORD }, error: '邮箱或密码错误' },
      { fields: { password: '' }, error: '请输入邮箱和密码' },
      { fields: { email: '' }, error: '请输入邮箱和密码' },
      // A prefix of the right password is still wrong.
      { fields: { password: DEMO_PASSWORD.slice(0, -1) }, error: '邮箱或密码错误' },
    ];
    for (const { fields, error } of cases) {
      const response = await signIn(service, fields);
      assert.deepEqual(await response.json(), { ok: false, error }, JSON.stringify(fields));
      assert.equal(sessionCookieOf(response), undefined);
    }
    const state = await service.state();
    assert.ok(!JSON.stringify(state).includes('wrong-secret-1'));
    assert.ok(!service.output().includes('wrong-secret-1'));
  });

  test('sign-in records e-mail, language and headers for tests', async () => {
    await signIn(service, { lang: 'en-US' }, { Authorization: 'Bearer t0k' });
    const { last_login: login } = await service.state();
    assert.equal(login.email, DEMO_EMAIL);
    assert.equal(login.lang, 'en-US');
    assert.equal(login.succeeded, true);
    assert.equal(login.authorization_header, true);
    assert.match(login.content_type, /^multipart\/form-data/);
  });

  test('dashboard needs a valid session cookie and counts each hit', async () => {
    await service.reset();
    const cookie = sessionCookieOf(await signIn(service));
    const cases = [
      { headers: {}, status: 302 },
      { headers: { Cookie: 'mirevane_session=not-a-session' }, status: 302 },
      { headers: { Cookie: 'other=1; mirevane_session=' }, status: 302 },
      { headers: { Cookie: `other=1; ${cookie}` }, status: 200 },
    ];
    for (const { headers, status } of cases) {
      const response = await fetch(`${service.origin}/admin/user_dashboard.php`, {
        headers,
        redirect: 'manual',
      });
      assert.equal(response.status, status, JSON.stringify(headers));
      if (status === 302) assert.equal(response.headers.get('location'), '/admin/user_login.php');
      else assert.match(await response.text(), /<title>Mirevane 管理后台<\/title>/);
    }
    const state = await service.state();
    assert.equal(state.dashboard_hits_with_session, 1);
    assert.equal(state.dashboard_hits_without_session, 3);
  });

  test('service sign-in page signs in by form and sign-out ends the session', async () => {
    const page = await fetch(`${service.origin}/admin/user_login.php`);
    assert.match(await page.text(), /<title>Mirevane - 登录<\/title>/);

    const post = (password) =>
      fetch(`${service.origin}/admin/user_login.php`, {
        method: 'POST',
        body: new URLSearchParams({ email: DEMO_EMAIL, password }),
        redirect: 'manual',
      });
    const refused = await post('nope');
    assert.equal(refused.status, 200);
    assert.match(await refused.text(), /邮箱或密码错误/);

    const accepted = await post(DEMO_PASSWORD);
    assert.equal(accepted.status, 303);
    assert.equal(accepted.headers.get('location'), '/admin/user_dashboard.php');
    const cookie = sessionCookieOf(accepted);
    const dashboard = (headers) =>
      fetch(`${service.origin}/admin/user_dashboard.php`, { headers, redirect: 'manual' });
    assert.equal((await dashboard({ Cookie: cookie })).status, 200);

    const logout = await fetch(`${service.origin}/admin/user_logout.php`, {
      headers: { Cookie: cookie },
      redirect: 'manual',
    });
    assert.equal(logout.status, 302);
    assert.match(sessionCookieOf(logout) + '', /^mirevane_session=$/);
    assert.equal((await dashboard({ Cookie: cookie })).status, 302);
  });

  test('other pages have titles; the preview page escapes its preview_style', async () => {
    const cases = [
      { path: '/admin/user_register.php', has: /<title>Mirevane - 注册<\/title>/ },
      {
        path: '/roomuseradmin/user_launcher_preview.php?preview_style=' +
          encodeURIComponent('<b>"x"</b>&y'),
        has: /<title>启动器样式预览<\/title>[\s\S]*&lt;b&gt;&quot;x&quot;&lt;\/b&gt;&amp;y/,
        hasNot: /<b>"x"/,
      },
      {
        path: '/roomuseradmin/user_launcher_preview.php',
        has: /id="previewStyle">default</,
      },
    ];
    for (const { path, has, hasNot } of cases) {
      const response = await fetch(service.origin + path);
      assert.equal(response.status, 200, path);
      assert.match(response.headers.get('content-type'), /^text\/html/);
      const html = await response.text();
      assert.match(html, has);
      assert.match(html, /<html lang="zh-CN">/);
      if (hasNot) assert.doesNotMatch(html, hasNot);
    }
  });

  test('favicon is an ICO image', async () => {
    const response = await fetch(`${service.origin}/favicon.ico?t=${Date.now()}`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'image/x-icon');
    const bytes = new Uint8Array(await response.arrayBuffer());
    assert.deepEqual([...bytes.slice(0, 6)], [0, 0, 1, 0, 1, 0]);
    const size = bytes[14] | (bytes[15] << 8) | (bytes[16] << 16) | (bytes[17] << 24);
    assert.equal(bytes.length, 22 + size);
  });

  test('desktop features: a CSV attachment, a download cut short, the page under both loopback names', async () => {
    const csv = await fetch(`${service.origin}/admin/export.csv`);
    assert.equal(csv.status, 200);
    assert.equal(csv.headers.get('content-disposition'), 'attachment; filename="mirevane-export.csv"');
    assert.match(csv.headers.get('content-type'), /^text\/csv/);
    const text = await csv.text();
    assert.match(text, /^id,name,room,joined\n/);
    assert.ok(text.includes('演示用户'));

    // Promises a megabyte, then the connection ends: reading the body fails.
    const broken = await fetch(`${service.origin}/admin/export_broken.csv`);
    assert.equal(broken.headers.get('content-length'), String(1024 * 1024));
    assert.equal(broken.headers.get('content-disposition'), 'attachment; filename="mirevane-broken.csv"');
    await assert.rejects(broken.arrayBuffer());

    const port = new URL(service.origin).port;
    const page = await (await fetch(`${service.origin}/admin/desktop_features.php`)).text();
    assert.ok(page.includes(`href="http://localhost:${port}/admin/desktop_features.php"`));
    const other = await (await fetch(`http://localhost:${port}/admin/desktop_features.php`)).text();
    assert.ok(other.includes(`href="http://127.0.0.1:${port}/admin/desktop_features.php"`));
    const frame = await (await fetch(`${service.origin}/admin/download_frame.php`)).text();
    assert.ok(frame.includes('href="/admin/export.csv" download'));
  });

  test('echo endpoint reports method, headers and body and can answer errors', async () => {
    const echoed = await fetch(`${service.origin}/__demo/echo`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer abc' },
      body: '{"a":1}',
    }).then((r) => r.json());
    assert.deepEqual(
      { ...echoed },
      {
        ok: true,
        method: 'PUT',
        authorization: 'Bearer abc',
        content_type: 'application/json',
        cookie: false,
        body: '{"a":1}',
      },
    );
    const failing = await fetch(`${service.origin}/__demo/echo?status=500&kind=error`);
    assert.equal(failing.status, 500);
    assert.deepEqual(await failing.json(), { ok: false, error: '演示错误' });
    const html = await fetch(`${service.origin}/__demo/echo?status=502&kind=html`);
    assert.equal(html.status, 502);
    assert.match(await html.text(), /^<!DOCTYPE html>/);
  });

  test('reset forgets counters and sessions', async () => {
    const cookie = sessionCookieOf(await signIn(service));
    await service.reset();
    const state = await service.state();
    assert.equal(state.sessions, 0);
    assert.equal(state.logins_succeeded, 0);
    assert.equal(state.last_login, null);
    const dashboard = await fetch(`${service.origin}/admin/user_dashboard.php`, {
      headers: { Cookie: cookie },
      redirect: 'manual',
    });
    assert.equal(dashboard.status, 302);
  });
});

describe('CORS headers', () => {
  const extra = 'http://mirevane.localhost:4321';
  let service;
  before(async () => (service = await startDemoService({ allowOrigins: [extra] })));
  after(() => service.stop());

  const allowedOrigins = [...APP_ORIGINS, extra];
  const refusedOrigins = [
    'http://mirevane.localhost:1234',
    'https://mirevane.localhost',
    'http://evil.example',
    'null',
    'http://127.0.0.1:8787',
  ];

  test('answers name the request origin only when it is allowed, with credentials', async () => {
    const paths = ['/admin/api_check.php', '/favicon.ico', '/admin/user_register.php'];
    for (const origin of [...allowedOrigins, ...refusedOrigins]) {
      const allowed = allowedOrigins.includes(origin);
      for (const path of paths) {
        const response = await fetch(service.origin + path, { headers: { Origin: origin } });
        assert.equal(response.headers.get('vary'), 'Origin');
        assert.equal(
          response.headers.get('access-control-allow-origin'),
          allowed ? origin : null,
          `${origin} ${path}`,
        );
        assert.equal(response.headers.get('access-control-allow-credentials'), allowed ? 'true' : null);
      }
      const login = await signIn(service, {}, { Origin: origin });
      assert.equal(login.headers.get('access-control-allow-origin'), allowed ? origin : null);
    }
  });

  test('preflight allows methods and the Content-Type and Authorization headers', async () => {
    for (const origin of [...allowedOrigins, ...refusedOrigins]) {
      const response = await fetch(`${service.origin}/__demo/echo`, {
        method: 'OPTIONS',
        headers: {
          Origin: origin,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'authorization,content-type',
        },
      });
      if (allowedOrigins.includes(origin)) {
        assert.equal(response.status, 204);
        assert.equal(response.headers.get('access-control-allow-origin'), origin);
        assert.equal(response.headers.get('access-control-allow-credentials'), 'true');
        assert.match(response.headers.get('access-control-allow-methods'), /\bPOST\b/);
        assert.match(response.headers.get('access-control-allow-methods'), /\bGET\b/);
        assert.equal(
          response.headers.get('access-control-allow-headers'),
          'Content-Type, Authorization',
        );
      } else {
        assert.equal(response.status, 403, origin);
        assert.equal(response.headers.get('access-control-allow-origin'), null);
      }
    }
  });
});

describe('CORS in Chromium', () => {
  let service;
  let allowedPages;
  let refusedPages;
  let browser;
  const page = { body: '<!DOCTYPE html><html><head><title>t</title></head><body></body></html>' };

  before(async () => {
    allowedPages = await startPageServer({ '/page.html': page });
    refusedPages = await startPageServer({ '/page.html': page });
    service = await startDemoService({ allowOrigins: [allowedPages.origin] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    await allowedPages?.stop();
    await refusedPages?.stop();
  });

  // What the pages do: the status check, the sign-in, and a JSON request with
  // a token, which needs a preflight.
  async function callsFrom(pageOrigin) {
    const tab = await browser.newPage();
    try {
      await tab.goto(`${pageOrigin}/page.html`);
      return await tab.evaluate(async (serviceOrigin) => {
        const attempt = async (call) => {
          try {
            return await call();
          } catch (error) {
            return `${error.name}: ${error.message}`;
          }
        };
        const status = await attempt(async () => {
          const response = await fetch(`${serviceOrigin}/admin/api_check.php`, {
            cache: 'no-cache',
            credentials: 'omit',
            headers: { Accept: 'application/json' },
          });
          return response.json();
        });
        const login = await attempt(async () => {
          const form = new FormData();
          form.append('email', 'demo@mirevane.example');
          form.append('password', 'mirevane-demo');
          form.append('lang', 'zh-CN');
          const response = await fetch(`${serviceOrigin}/admin/api_login.php`, {
            method: 'POST',
            body: form,
            credentials: 'include',
          });
          return (await response.json()).ok;
        });
        const request = await attempt(async () => {
          const response = await fetch(`${serviceOrigin}/__demo/echo`, {
            method: 'POST',
            credentials: 'include',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' },
            body: '{"x":1}',
          });
          return (await response.json()).authorization;
        });
        return { status, login, request };
      }, service.origin);
    } finally {
      await tab.close();
    }
  }

  test('an allowed origin reads status, sign-in and preflighted answers', async () => {
    assert.deepEqual(await callsFrom(allowedPages.origin), {
      status: { ok: true },
      login: true,
      request: 'Bearer tok',
    });
    const state = await service.state();
    assert.equal(state.last_status_check.origin, allowedPages.origin);
    assert.equal(state.last_status_check.accept, 'application/json');
    assert.equal(state.status_checks_with_cookie, 0);
  });

  test('any other origin gets every answer withheld', async () => {
    const failed = 'TypeError: Failed to fetch';
    assert.deepEqual(await callsFrom(refusedPages.origin), {
      status: failed,
      login: failed,
      request: failed,
    });
  });
});

describe('dashboard page in Chromium', () => {
  let service;
  let browser;
  let tab;

  before(async () => {
    service = await startDemoService();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  async function openDashboard(initScript, arg) {
    const { cookie } = await signInFromNode(service);
    const context = await browser.newContext();
    await context.addCookies([cookie]);
    if (initScript) await context.addInitScript(initScript, arg);
    tab = await context.newPage();
    await tab.goto(`${service.origin}/admin/user_dashboard.php`);
    return tab;
  }

  test('carries what the injected scripts serve', async () => {
    const page = await openDashboard();
    assert.equal(await page.title(), 'Mirevane 管理后台');
    const facts = await page.evaluate(() => {
      const onclicks = [...document.querySelectorAll('[onclick]')].map((e) => ({
        text: e.textContent.trim(),
        onclick: e.getAttribute('onclick'),
      }));
      return {
        lang: document.documentElement.lang,
        blankLinks: [...document.querySelectorAll('a[target="_blank"]')].map((a) =>
          a.getAttribute('href'),
        ),
        windowOpenAddresses: onclicks
          .map((o) => /window\.open\(['"]([^'"]+)['"]/.exec(o.onclick)?.[1])
          .filter(Boolean),
        previewButton: onclicks.find((o) => o.text === '预览')?.onclick,
        styles: [...document.querySelectorAll('input[name="launcher_style"]')].map((i) => i.type),
        previewSource: String(window.openPreviewWindow),
      };
    });
    assert.equal(facts.lang, 'zh-CN');
    assert.ok(facts.blankLinks.includes('/admin/user_register.php'));
    assert.deepEqual(facts.windowOpenAddresses, ['/admin/user_register.php']);
    assert.equal(facts.previewButton, 'openPreviewWindow()');
    assert.ok(facts.styles.length >= 2 && facts.styles.every((t) => t === 'radio'));
    assert.match(facts.previewSource, /window\.open/);
  });

  test('openPreviewWindow opens the preview of the checked style, encoded', async () => {
    const page = await openDashboard(() => {
      window.openedAddresses = [];
      window.open = (url, target) => {
        window.openedAddresses.push([url, target]);
        return null;
      };
    });
    await page.check('input[name="launcher_style"][value="dark & compact"]');
    await page.click('#previewButton');
    const opened = await page.evaluate(() => window.openedAddresses);
    assert.deepEqual(opened, [
      ['/roomuseradmin/user_launcher_preview.php?preview_style=dark%20%26%20compact', '_blank'],
    ]);
    const preview = await page.context().request.get(service.origin + opened[0][0]);
    assert.match(await preview.text(), /id="previewStyle">dark &amp; compact</);
  });

  test('the native-window button calls open_new_window through the bridge and shows the outcome as text', async () => {
    const cases = [
      { bridge: null, shows: '当前环境没有脚本桥，无法打开原生窗口' },
      { bridge: 'resolve', shows: '已打开新窗口：null' },
      { bridge: 'reject', shows: '打开失败：<b>Invalid URL</b>' },
    ];
    for (const { bridge, shows } of cases) {
      const page = await openDashboard(
        ([mode]) => {
          if (!mode) return;
          window.bridgeCalls = [];
          window.__MIREVANE__ = {
            invoke(command, args) {
              window.bridgeCalls.push([command, args]);
              return mode === 'resolve'
                ? Promise.resolve(null)
                : Promise.reject(new Error('<b>Invalid URL</b>'));
            },
          };
        },
        [bridge],
      );
      await page.click('#nativeWindowButton');
      await page.waitForFunction(
        (text) => document.getElementById('nativeWindowResult').textContent === text,
        shows,
      );
      assert.equal(await page.locator('#nativeWindowResult b').count(), 0, 'shown as text');
      if (bridge) {
        assert.deepEqual(await page.evaluate(() => window.bridgeCalls), [
          ['open_new_window', { url: `${service.origin}/admin/user_register.php` }],
        ]);
      }
      await page.context().close();
    }
  });

  test('the favicon loads as an image', async () => {
    const page = await openDashboard();
    const width = await page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve(image.naturalWidth);
          image.onerror = () => resolve('error');
          image.src = src;
        }),
      `${service.origin}/favicon.ico?t=${Date.now()}`,
    );
    assert.equal(width, 16);
  });
});

describe('fault modes', () => {
  const statusCases = [
    { fault: 'ok-false', status: 200, json: { ok: false, error: '系统维护中' } },
    { fault: '503', status: 503, json: { ok: true } },
    { fault: 'empty', status: 200, text: '' },
    { fault: 'blank', status: 200, blank: true },
    { fault: 'html', status: 200, html: true },
    { fault: 'ok-number', status: 200, json: { ok: 1 } },
    { fault: 'ok-string', status: 200, json: { ok: 'true' } },
    { fault: 'bare-true', status: 200, json: true },
    { fault: 'no-ok', status: 200, json: { status: 'up' } },
  ];

  test('status answers of the body faults, with CORS intact', async () => {
    for (const { fault, status, json, text, blank, html } of statusCases) {
      const service = await startDemoService({ faults: [fault] });
      try {
        const response = await fetch(`${service.origin}/admin/api_check.php`, {
          headers: { Origin: 'mirevane://localhost' },
        });
        assert.equal(response.status, status, fault);
        assert.equal(response.headers.get('access-control-allow-origin'), 'mirevane://localhost');
        const body = await response.text();
        if (json !== undefined) assert.deepEqual(JSON.parse(body), json, fault);
        if (text !== undefined) assert.equal(body, text, fault);
        if (blank) assert.ok(body.length > 0 && body.trim() === '', fault);
        if (html) {
          assert.match(response.headers.get('content-type'), /^text\/html/);
          assert.match(body, /^<!DOCTYPE html>/);
        }
        // Sign-in is untouched by status faults.
        assert.equal((await (await signIn(service)).json()).ok, true, fault);
      } finally {
        await service.stop();
      }
    }
  });

  test('no-cors drops CORS from the status endpoint only', async () => {
    const service = await startDemoService({ faults: ['no-cors'] });
    try {
      const headers = { Origin: 'mirevane://localhost' };
      const status = await fetch(`${service.origin}/admin/api_check.php`, { headers });
      assert.equal(await status.text(), '{"ok":true}');
      assert.equal(status.headers.get('access-control-allow-origin'), null);
      const login = await signIn(service, {}, headers);
      assert.equal(login.headers.get('access-control-allow-origin'), 'mirevane://localhost');
    } finally {
      await service.stop();
    }
  });

  test('never-answers holds status checks without blocking anything else, until released', async () => {
    const service = await startDemoService({ faults: ['never-answers'] });
    try {
      const timedOut = await fetch(`${service.origin}/admin/api_check.php`, {
        signal: AbortSignal.timeout(300),
      }).catch((error) => error.name);
      assert.equal(timedOut, 'TimeoutError');

      const held = Array.from({ length: 3 }, () =>
        fetch(`${service.origin}/admin/api_check.php`).then((r) => r.json()),
      );
      assert.equal(await settledWithin(held[0], 300), 'pending');
      // Other requests are served meanwhile.
      assert.equal((await (await signIn(service)).json()).ok, true);
      assert.equal((await fetch(`${service.origin}/favicon.ico`)).status, 200);

      await service.release();
      assert.deepEqual(await Promise.all(held), [{ ok: true }, { ok: true }, { ok: true }]);
    } finally {
      await service.stop();
    }
  });

  test('stalled-body sends headers, then holds the body until released or the hold runs out', async () => {
    for (const { extraArgs, release } of [
      { extraArgs: [], release: true },
      { extraArgs: ['--hold-ms', '500'], release: false },
    ]) {
      const service = await startDemoService({ faults: ['stalled-body'], extraArgs });
      try {
        const response = await fetch(`${service.origin}/admin/api_check.php`, {
          headers: { Origin: 'http://mirevane.localhost' },
        });
        assert.equal(response.status, 200);
        assert.equal(response.headers.get('access-control-allow-origin'), 'http://mirevane.localhost');
        const body = response.text();
        if (release) {
          assert.equal(await settledWithin(body, 300), 'pending');
          await service.release();
        }
        assert.equal(await body, '{"ok":true}');
      } finally {
        await service.stop();
      }
    }
  });

  test('a held request does not delay shutdown', async () => {
    for (const fault of ['never-answers', 'stalled-body', 'slow-login']) {
      const service = await startDemoService({ faults: [fault], extraArgs: ['--login-delay-ms', '600000'] });
      const held = (fault === 'slow-login'
        ? signIn(service)
        : fetch(`${service.origin}/admin/api_check.php`).then((r) => r.text())
      ).catch((error) => error);
      assert.equal(await settledWithin(held, 300), 'pending', fault);
      assert.equal(await service.stop(), 0, fault);
      await held;
    }
  });

  test('slow-login answers a sign-in only after its delay', async () => {
    const service = await startDemoService({
      faults: ['slow-login'],
      extraArgs: ['--login-delay-ms', '60000'],
    });
    try {
      const answer = signIn(service).then((r) => r.json());
      assert.equal(await settledWithin(answer, 300), 'pending');
      assert.deepEqual(await (await fetch(`${service.origin}/admin/api_check.php`)).json(), { ok: true });
      await service.release();
      assert.equal((await answer).ok, true);
    } finally {
      await service.stop();
    }
  });

  test('sign-in faults', async () => {
    const cases = [
      {
        fault: 'login-refused',
        fields: {},
        status: 403,
        json: { ok: false, error: '账号暂时无法登录，请联系管理员' },
      },
      { fault: 'login-no-data', fields: {}, status: 200, json: { ok: true }, cookie: true },
      { fault: 'login-no-error-text', fields: { password: 'x' }, status: 200, json: { ok: false } },
      { fault: 'login-html-500', fields: {}, status: 500, html: true },
      { fault: 'login-no-cors', fields: {}, status: 200, noCors: true, cookie: true },
    ];
    for (const { fault, fields, status, json, html, noCors, cookie } of cases) {
      const service = await startDemoService({ faults: [fault] });
      try {
        const origin = 'http://mirevane.localhost';
        const response = await signIn(service, fields, { Origin: origin });
        assert.equal(response.status, status, fault);
        assert.equal(response.headers.get('access-control-allow-origin'), noCors ? null : origin, fault);
        assert.equal(sessionCookieOf(response) !== undefined, Boolean(cookie), fault);
        const body = await response.text();
        if (json) assert.deepEqual(JSON.parse(body), json, fault);
        if (html) assert.match(body, /^<!DOCTYPE html>/);
        if (noCors) assert.equal(JSON.parse(body).data.email, DEMO_EMAIL);
        // The status endpoint is untouched by sign-in faults.
        const check = await fetch(`${service.origin}/admin/api_check.php`, { headers: { Origin: origin } });
        assert.equal(await check.text(), '{"ok":true}', fault);
        assert.equal(check.headers.get('access-control-allow-origin'), origin, fault);
      } finally {
        await service.stop();
      }
    }
  });
});

describe('life cycle and settings', () => {
  test('prints the demo account and ends cleanly on SIGTERM and SIGINT', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const service = await startDemoService();
      assert.match(service.output(), new RegExp(`demo account e-mail: ${DEMO_EMAIL}`));
      assert.match(service.output(), new RegExp(`demo account password: ${DEMO_PASSWORD}`));
      service.process.kill(signal);
      assert.equal(await waitForExit(service.process, 5000), 0, signal);
      assert.match(service.output(), /demo service stopped/);
    }
  });

  test('ends by itself when the process given by --parent-pid ends', async () => {
    const parent = spawn('sleep', ['60']);
    try {
      const service = await startDemoService({ extraArgs: ['--parent-pid', String(parent.pid)] });
      assert.equal(await settledWithin(waitForExit(service.process, 10000), 300), 'pending');
      parent.kill('SIGKILL');
      assert.equal(await waitForExit(service.process, 5000), 0);
      assert.match(service.output(), new RegExp(`process ${parent.pid} has ended`));
    } finally {
      parent.kill('SIGKILL');
    }
  });

  test('the demo account comes from its settings', async () => {
    const service = await startDemoService({
      extraArgs: ['--demo-email', 'tester@mirevane.example', '--demo-password', 'Pa55-word', '--contact-name', '测试员'],
    });
    try {
      assert.match(service.output(), /demo account password: Pa55-word/);
      const refused = await signIn(service, { email: 'tester@mirevane.example' });
      assert.equal((await refused.json()).ok, false, 'the default password no longer works');
      const accepted = await signIn(service, { email: 'TESTER@mirevane.example', password: 'Pa55-word' });
      const { data } = await accepted.json();
      assert.deepEqual([data.email, data.contact_name], ['tester@mirevane.example', '测试员']);
    } finally {
      await service.stop();
    }
  });

  test('--secure-cookie marks the session cookie Secure', async () => {
    const service = await startDemoService({ extraArgs: ['--secure-cookie'] });
    try {
      const cookie = (await signIn(service)).headers.getSetCookie()[0];
      assert.match(cookie, /; Secure$/);
    } finally {
      await service.stop();
    }
  });

  test('--embed-frame shows each address in a frame of the console page, escaped', async () => {
    const addresses = ['http://localhost:9/posted.html', 'https://e.example/a?b=1&c="x"><script>'];
    const service = await startDemoService({
      extraArgs: addresses.flatMap((address) => ['--embed-frame', address]),
    });
    try {
      const cookie = sessionCookieOf(await signIn(service));
      const page = await (await fetch(service.origin + '/admin/user_dashboard.php',
                                      { headers: { Cookie: cookie } })).text();
      const frames = [...page.matchAll(/<iframe class="posted-frame"[^>]* src="([^"]*)"><\/iframe>/g)]
        .map((match) => match[1]);
      assert.deepEqual(frames, [
        'http://localhost:9/posted.html',
        'https://e.example/a?b=1&amp;c=&quot;x&quot;&gt;&lt;script&gt;',
      ]);
      assert.doesNotMatch(page, /<script>"/);
    } finally {
      await service.stop();
    }
  });

  test('--test-page serves a file as it is and sandboxed, read at each request', async () => {
    const folder = await mkdtemp(join(tmpdir(), 'mirevane-test-page-'));
    const file = join(folder, 'page.html');
    const service = await startDemoService({ extraArgs: ['--test-page', file] });
    try {
      const get = (path) => fetch(service.origin + path);
      for (const path of ['/__demo/test-page', '/__demo/sandboxed-page']) {
        assert.equal((await get(path)).status, 404, path + ' before the file exists');
      }
      await writeFile(file, '<p>first</p>');
      const plain = await get('/__demo/test-page');
      assert.equal(plain.status, 200);
      assert.equal(plain.headers.get('content-security-policy'), null);
      assert.equal(await plain.text(), '<p>first</p>');
      await writeFile(file, '<p>second</p>');
      const sandboxed = await get('/__demo/sandboxed-page');
      assert.equal(sandboxed.status, 200);
      assert.equal(sandboxed.headers.get('content-security-policy'), 'sandbox allow-scripts');
      assert.match(sandboxed.headers.get('content-type'), /^text\/html/);
      assert.equal(await sandboxed.text(), '<p>second</p>');
    } finally {
      await service.stop();
      await rm(folder, { recursive: true, force: true });
    }
  });

  test('without --test-page there is no test page', async () => {
    const service = await startDemoService();
    try {
      for (const path of ['/__demo/test-page', '/__demo/sandboxed-page']) {
        assert.equal((await fetch(service.origin + path)).status, 404, path);
      }
    } finally {
      await service.stop();
    }
  });

  test('refuses bad command lines and a port in use', async () => {
    const busy = await startDemoService();
    try {
      const cases = [
        { args: ['--fault', 'sometimes'], code: 2, stderr: /unknown fault mode 'sometimes'/ },
        { args: ['--port', '70000'], code: 2, stderr: /--port/ },
        { args: ['--allow-origin', 'http://x/path'], code: 2, stderr: /--allow-origin/ },
        { args: ['--embed-frame', 'javascript:alert(1)'], code: 2, stderr: /--embed-frame/ },
        { args: ['--parent-pid'], code: 2, stderr: /needs a value/ },
        { args: ['--bogus'], code: 2, stderr: /unknown option '--bogus'/ },
        { args: ['--port', String(busy.port)], code: 1, stderr: /cannot listen/ },
        { args: ['--help'], code: 0, stdout: /never-answers[\s\S]*stalled-body[\s\S]*slow-login/ },
      ];
      for (const { args, code, stderr, stdout } of cases) {
        const result = await runToEnd(args);
        assert.equal(result.code, code, args.join(' '));
        if (stderr) assert.match(result.stderr, stderr);
        if (stdout) assert.match(result.stdout, stdout);
      }
    } finally {
      await busy.stop();
    }
  });
});
