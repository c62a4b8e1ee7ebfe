// The dashboard pages: dashboard.html (stored sign-in check, user name,
// remote dashboard by replacement, 40 s watchdog), dashboard-direct.html and
// index-redirect.html.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { SERVICE_PORT, waitForConsole } from './lib/harness.mjs';
import {
  CLOCK_START_SECONDS,
  REMOTE_DASHBOARD_URL,
  SERVICE_LOGIN_URL,
  eventually,
  hasLine,
  settle,
  usePagesEnvironment,
} from './pages-support.mjs';

const env = usePagesEnvironment();

const record = (fields = {}) => ({ id: 5, email: 'owner@example.com', login_time: CLOCK_START_SECONDS - 10, ...fields });

/**
 * A service on the service origin's port that answers every request with 204
 * No Content: a navigation to the remote dashboard then ends without a new
 * document, so the remote dashboard never arrives and the page stays.
 */
async function startNoContentService() {
  await env.stopService();
  const server = http.createServer((request, response) => response.writeHead(204).end());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(SERVICE_PORT, '127.0.0.1', resolve);
  });
  return {
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

const panels = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ['loadingContainer', 'dashboardContent', 'maintenanceContainer'].map((id) => [
        id,
        getComputedStyle(document.getElementById(id)).display !== 'none',
      ]),
    ),
  );

describe('dashboard.html', () => {
  // stored record → where the page goes, and the console lines on the way
  const noRecordCases = [
    { name: 'no record', user: undefined },
    { name: 'an expired record', user: record({ login_time: CLOCK_START_SECONDS - 86401 }), expired: true },
    { name: 'a record without id', user: { email: 'x@example.com' } },
  ];
  for (const { name, user, expired } of noRecordCases) {
    test(`with ${name}: back to index.html, record removed`, async () => {
      await env.stopService();
      const { page, console, close } = await env.open({ user, clock: true });
      try {
        await Promise.all([page.waitForURL(env.url('/index.html')), page.goto(env.url('/dashboard.html'))]);
        assert.ok(hasLine(console, '应用启动：未检测到登录信息'));
        assert.ok(hasLine(console, '未登录，从 dashboard 跳转到登录页'));
        if (expired) assert.ok(hasLine(console, '登录已过期'));
        assert.equal(await page.evaluate(() => localStorage.getItem('mirevane_user')), null);
      } finally {
        await close();
      }
    });
  }

  // The page module alone, with the start-up routing's script taken out of the
  // served page: its own check must send a user without a record back too.
  const withoutRecordCases = [...noRecordCases, { name: 'a malformed record', user: '{oops' }];
  for (const { name, user } of withoutRecordCases) {
    test(`without the start-up routing, with ${name}: dashboard.js itself goes back to index.html`, async () => {
      await env.stopService();
      const { page, console, close } = await env.open({ user, clock: true });
      // The page as the asset server serves it, read over loopback by address:
      // the app host name resolves only inside the browser.
      const served = await (await fetch(`http://127.0.0.1:${env.assets.port}/dashboard.html`)).text();
      const routing = '<script src="js/app-init.js"></script>';
      assert.ok(served.includes(routing));
      await page.route(env.url('/dashboard.html'), (route) =>
        route.fulfill({ contentType: 'text/html; charset=utf-8', body: served.replace(routing, '') }));
      try {
        await Promise.all([page.waitForURL(env.url('/index.html')), page.goto(env.url('/dashboard.html'))]);
        assert.ok(hasLine(console, '未检测到登录信息，跳转到登录页'));
        assert.ok(!hasLine(console, '未登录，从 dashboard 跳转到登录页'), 'the start-up routing ran');
        assert.equal(await page.evaluate(() => localStorage.getItem('mirevane_user')), null);
      } finally {
        await close();
      }
    });
  }

  // record fields → text of the name area
  const nameCases = [
    { fields: { contact_name: '王小明' }, shown: '王小明' },
    { fields: { contact_name: '' }, shown: 'owner@example.com' },
    { fields: {}, shown: 'owner@example.com' },
  ];
  for (const { fields, shown } of nameCases) {
    test(`a usable record ${JSON.stringify(fields)} shows "${shown}" while the remote dashboard is on its way`, async () => {
      const noContent = await startNoContentService();
      const { page, console, close } = await env.open({ user: record(fields), clock: true });
      try {
        // The load event waits on the cancelled move to the remote dashboard; the document is ready before.
        await page.goto(env.url('/dashboard.html'), { waitUntil: 'domcontentloaded' });
        await waitForConsole(console, '检测到已登录，直接跳转到远程管理后台（避免 iframe Cookie 问题）');
        assert.ok(hasLine(console, '已登录用户:'));
        assert.ok(hasLine(console, '应用启动：检测到已登录用户'));
        assert.equal(await page.textContent('#userName'), shown);
      } finally {
        await close();
        await noContent.stop();
      }
    });
  }

  test('the remote dashboard replaces the page: going back skips dashboard.html', async () => {
    await env.startService();
    const { page, close } = await env.open({ user: record(), clock: true });
    try {
      // Without the service's cookie the remote dashboard sends the window on to its sign-in page.
      await Promise.all([page.waitForURL(SERVICE_LOGIN_URL), page.goto(env.url('/dashboard.html')).catch(() => {})]);
      assert.equal((await env.service.state()).dashboard_hits_without_session >= 1, true);
      await page.goBack();
      assert.equal(page.url(), env.url('/css/login.css'));
    } finally {
      await close();
    }
  });

  test('markup while the remote dashboard is on its way', async () => {
    const noContent = await startNoContentService();
    const { page, close } = await env.open({ user: record(), clock: true });
    try {
      // The load event waits on the cancelled move to the remote dashboard; the document is ready before.
      await page.goto(env.url('/dashboard.html'), { waitUntil: 'domcontentloaded' });
      const facts = await page.evaluate(() => {
        const frame = document.getElementById('dashboardFrame');
        return {
          lang: document.documentElement.lang,
          title: document.title,
          heading: document.querySelector('.app-header h1').textContent,
          logout: [document.getElementById('logoutButton').className, document.getElementById('logoutButton').textContent],
          loading: document.querySelector('#loadingContainer p').textContent,
          frame: [frame.getAttribute('src'), frame.getAttribute('frameborder'), frame.getAttribute('allow')],
          maintenance: [...document.querySelector('#maintenanceContainer .maintenance-content').children].map((e) => e.textContent),
          retry: [document.getElementById('retryMaintenanceButton').type, document.getElementById('retryMaintenanceButton').className],
          scripts: [...document.scripts].map((s) => s.getAttribute('src')),
        };
      });
      assert.deepEqual(facts, {
        lang: 'zh-CN',
        title: 'Mirevane - 管理后台',
        heading: 'Mirevane 管理后台',
        logout: ['btn-logout', '退出'],
        loading: '正在加载...',
        frame: [REMOTE_DASHBOARD_URL, '0', 'camera; microphone; geolocation; payment; encrypted-media'],
        maintenance: ['🔧', '系统升级中', '升级中，请稍后再试，谢谢！', '重新检测'],
        retry: ['button', 'btn-retry'],
        scripts: [null, 'js/api.js', 'js/app-init.js', 'js/dashboard.js'],
      });
      assert.deepEqual(await panels(page), { loadingContainer: true, dashboardContent: false, maintenanceContainer: false });
    } finally {
      await close();
      await noContent.stop();
    }
  });

  // Real time: the page's clock cannot be driven once a move away from the page has been cancelled.
  test('the watchdog shows the maintenance notice 40 s after start; 重新检测 reloads and starts anew', async () => {
    const noContent = await startNoContentService();
    const { page, console, close } = await env.open({ user: record() });
    try {
      await page.goto(env.url('/dashboard.html'), { waitUntil: 'domcontentloaded' });
      await waitForConsole(console, '检测到已登录，直接跳转到远程管理后台');
      assert.deepEqual(await panels(page), { loadingContainer: true, dashboardContent: false, maintenanceContainer: false });

      const warning = await waitForConsole(console, '页面加载超时（40秒），显示系统维护提示', { timeoutMs: 60000 });
      assert.equal(warning.type, 'warning');
      assert.deepEqual(await panels(page), { loadingContainer: false, dashboardContent: false, maintenanceContainer: true });

      // Playwright's own click would wait for the cancelled navigation to finish.
      await page.evaluate(() => document.getElementById('retryMaintenanceButton').click());
      await waitForConsole(console, '重新检测...');
      // The reloaded page runs everything again.
      await eventually(() => console.filter((m) => m.text.startsWith('检测到已登录，直接跳转')).length === 2, {
        what: 'the reloaded page',
      });
      assert.equal(page.url(), env.url('/dashboard.html'));
      assert.deepEqual(await panels(page), { loadingContainer: true, dashboardContent: false, maintenanceContainer: false });
      await eventually(() => console.filter((m) => m.text.startsWith('页面加载超时')).length === 2, {
        timeoutMs: 60000,
        what: 'the watchdog of the reloaded page',
      });
      assert.deepEqual(await panels(page), { loadingContainer: false, dashboardContent: false, maintenanceContainer: true });
    } finally {
      await close();
      await noContent.stop();
    }
  });
});

describe('dashboard-direct.html', () => {
  // stored text → target; only the presence of the record counts
  const cases = [
    { name: 'a usable record', user: JSON.stringify(record()), target: 'remote' },
    { name: 'a malformed record', user: '{oops', target: 'remote' },
    { name: 'an expired record', user: JSON.stringify(record({ login_time: 1 })), target: 'remote' },
    { name: 'no record', user: undefined, target: 'index' },
    { name: 'an empty record', user: '', target: 'index' },
  ];
  for (const { name, user, target } of cases) {
    test(`with ${name} → ${target === 'remote' ? 'the remote dashboard' : 'index.html'}`, async () => {
      await env.startService();
      const { page, close } = await env.open({ user, clock: true });
      try {
        if (target === 'remote') {
          const [request] = await Promise.all([
            page.waitForRequest((r) => r.url() === REMOTE_DASHBOARD_URL && r.isNavigationRequest()),
            page.goto(env.url('/dashboard-direct.html')).catch(() => {}),
          ]);
          assert.ok(request);
          // Without the service's cookie the remote dashboard sends the window on to its sign-in page.
          await page.waitForURL(SERVICE_LOGIN_URL);
        } else {
          await Promise.all([page.waitForURL(env.url('/index.html')), page.goto(env.url('/dashboard-direct.html'))]);
          // An ordinary navigation: the redirecting page stays in the history.
          assert.equal(await page.evaluate(() => history.length >= 2), true);
        }
      } finally {
        await close();
      }
    });
  }

  test('its markup shows the waiting line and loads nothing else', async () => {
    const text = await (await fetch(`http://127.0.0.1:${env.assets.port}/dashboard-direct.html`)).text();
    assert.match(text, /<html lang="zh-CN">/);
    assert.match(text, /<title>Mirevane - 管理后台<\/title>/);
    assert.match(text, /正在跳转到管理后台\.\.\./);
    assert.doesNotMatch(text, /<script src=|<link /);
  });
});

describe('index-redirect.html', () => {
  test('replaces itself with the service sign-in page', async () => {
    await env.startService();
    const { page, close } = await env.open({ path: '/css/login.css' });
    try {
      await Promise.all([page.waitForURL(SERVICE_LOGIN_URL), page.goto(env.url('/index-redirect.html'))]);
      await page.goBack();
      assert.equal(page.url(), env.url('/css/login.css'));
    } finally {
      await close();
    }
  });

  test('goes there with scripts switched off too, by its refresh directive', async () => {
    await env.startService();
    const { page, close } = await env.open({ context: { javaScriptEnabled: false } });
    try {
      await Promise.all([page.waitForURL(SERVICE_LOGIN_URL), page.goto(env.url('/index-redirect.html'))]);
    } finally {
      await close();
    }
  });

  test('offers a link to the service sign-in page as a last resort', async () => {
    const text = await (await fetch(`http://127.0.0.1:${env.assets.port}/index-redirect.html`)).text();
    assert.ok(text.includes(`<meta http-equiv="refresh" content="0;url=${SERVICE_LOGIN_URL}">`));
    assert.ok(text.includes('正在跳转到 Mirevane...'));
    assert.ok(text.includes(`如果页面没有自动跳转，<a href="${SERVICE_LOGIN_URL}">请点击这里</a>`));
    assert.match(text, /<title>Mirevane<\/title>/);
  });
});
