// The sign-in flow (js/login.js) and the start-up routing (js/app-init.js) on
// the sign-in page: validation, busy state, error texts, the 800 ms pause
// before the remote dashboard, and the early exit of a signed-in user.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { waitForConsole } from './lib/harness.mjs';
import {
  CLOCK_START_SECONDS,
  FORM_SHOWN,
  REMOTE_DASHBOARD_URL,
  demoAccount,
  eventually,
  hasLine,
  lineIndex,
  settle,
  texts,
  usePagesEnvironment,
  waitForContainer,
} from './pages-support.mjs';

const env = usePagesEnvironment();

const usableRecord = { id: 3, email: 'stored@example.com', login_time: CLOCK_START_SECONDS - 60, contact_name: '' };

/** Requests of the page to the sign-in endpoint, with their bodies. */
function recordLoginRequests(page) {
  const requests = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/admin/api_login.php')) requests.push(request.postData());
  });
  return requests;
}

/** Requests of the page that navigate its main frame to the remote dashboard. */
function recordDashboardNavigations(page) {
  const requests = [];
  page.on('request', (request) => {
    if (request.url() === REMOTE_DASHBOARD_URL && request.isNavigationRequest()) requests.push(request);
  });
  return requests;
}

async function fillAndSubmit(page, email, password, { noValidate = false } = {}) {
  if (noValidate) await page.evaluate(() => (document.getElementById('loginForm').noValidate = true));
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#loginButton');
}

const errorBox = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('errorMessage');
    return { display: box.style.display, text: box.textContent, children: box.children.length };
  });

const busyState = (page) =>
  page.evaluate(() => ({
    disabled: document.getElementById('loginButton').disabled,
    text: document.getElementById('loginButtonText').style.display,
    loading: document.getElementById('loginButtonLoading').style.display,
  }));

describe('validation', () => {
  // email, password, form validation on? → who stops the submission, and with which text
  const cases = [
    { email: '', password: '', stoppedBy: 'engine', validity: 'valueMissing' },
    { email: 'not-an-email', password: 'x', stoppedBy: 'engine', validity: 'typeMismatch' },
    // Valid under the HTML rules, but no dot after the at sign.
    { email: 'someone@localhost', password: 'x', stoppedBy: 'module', text: '邮箱格式不正确' },
    // With the engine's validation off, the module's own checks apply.
    { email: '', password: 'secret', noValidate: true, stoppedBy: 'module', text: '请填写邮箱和密码' },
    { email: 'a@b.cn', password: '', noValidate: true, stoppedBy: 'module', text: '请填写邮箱和密码' },
    { email: 'a b@c.cn', password: 'x', noValidate: true, stoppedBy: 'module', text: '邮箱格式不正确' },
    { email: 'a@b@c.cn', password: 'x', noValidate: true, stoppedBy: 'module', text: '邮箱格式不正确' },
    { email: 'a@.cn', password: 'x', noValidate: true, stoppedBy: 'module', text: '邮箱格式不正确' },
    { email: 'a@b.', password: 'x', noValidate: true, stoppedBy: 'module', text: '邮箱格式不正确' },
  ];

  for (const { email, password, noValidate = false, stoppedBy, validity, text } of cases) {
    test(`${JSON.stringify(email)} / ${JSON.stringify(password)}${noValidate ? ' (no engine validation)' : ''} → ${text ?? validity}`, async () => {
      await env.startService();
      const { page, close } = await env.open({ path: '/index.html' });
      const requests = recordLoginRequests(page);
      try {
        await waitForContainer(page, 'loginContainer');
        await fillAndSubmit(page, email, password, { noValidate });
        await settle(page);
        assert.equal(requests.length, 0);
        if (stoppedBy === 'engine') {
          assert.deepEqual(await errorBox(page), { display: 'none', text: '', children: 0 });
          assert.equal(await page.evaluate((key) => document.getElementById('email').validity[key], validity), true);
        } else {
          assert.deepEqual(await errorBox(page), { display: 'block', text, children: 0 });
          assert.deepEqual(await busyState(page), { disabled: false, text: '', loading: 'none' });
        }
      } finally {
        await close();
      }
    });
  }
});

describe('refused and failed sign-ins', () => {
  // fault modes, right password? → text in the error box
  const cases = [
    { faults: [], right: false, text: '邮箱或密码错误' },
    { faults: ['login-no-error-text'], right: false, text: '登录失败' },
    { faults: ['login-refused'], right: true, text: '账号暂时无法登录，请联系管理员' },
    { faults: ['login-no-data'], right: true, text: '登录失败，请重试' },
    { faults: ['login-no-cors'], right: true, text: 'Failed to fetch' },
    // The engine's JSON parse error, not a default text.
    { faults: ['login-html-500'], right: true, pattern: /JSON/ },
  ];

  for (const { faults, right, text, pattern } of cases) {
    test(`${faults.join(',') || 'ok'}, ${right ? 'right' : 'wrong'} password → ${text ?? pattern}`, async () => {
      const service = await env.startService(faults);
      const account = demoAccount(service);
      const password = right ? account.password : 'wrong password';
      const { page, console, close } = await env.open({ path: '/index.html' });
      const requests = recordLoginRequests(page);
      try {
        await waitForContainer(page, 'loginContainer');
        await fillAndSubmit(page, `  ${account.email} `, password);
        await page.waitForFunction(() => document.getElementById('errorMessage').style.display === 'block');
        const box = await errorBox(page);
        if (text) assert.equal(box.text, text);
        else assert.match(box.text, pattern);
        assert.equal(box.children, 0);
        // The form stays usable with its values.
        assert.deepEqual(await busyState(page), { disabled: false, text: 'inline', loading: 'none' });
        assert.equal(await page.inputValue('#email'), account.email);
        assert.equal(await page.inputValue('#password'), password);
        assert.equal(requests.length, 1);
        assert.equal(await page.evaluate(() => localStorage.getItem('mirevane_user')), null);
        if (!faults.includes('login-no-data')) assert.equal((await waitForConsole(console, 'Login error:')).type, 'error');
        assert.equal(page.url(), env.url('/index.html'));
      } finally {
        await close();
      }
    });
  }

  // A failure below the service, whose error carries no text of its own: the
  // engine's wording of a network error is not guaranteed, so the page says what
  // to check. Each case is what the page's fetch rejects with.
  const silentFailures = [
    { name: 'a TypeError without a message', kind: 'TypeError' },
    { name: 'a NetworkError without a message', kind: 'NetworkError' },
  ];
  for (const { name, kind } of silentFailures) {
    test(`the sign-in request fails with ${name} → 登录失败，请检查网络连接`, async () => {
      const service = await env.startService();
      const account = demoAccount(service);
      const { page, console, close } = await env.open();
      try {
        await page.addInitScript((kind) => {
          const ofPage = window.fetch;
          window.fetch = function (input, init) {
            if (!String(input).endsWith('/admin/api_login.php')) return ofPage.call(this, input, init);
            return Promise.reject(kind === 'TypeError' ? new TypeError('') : new DOMException('', kind));
          };
        }, kind);
        await page.goto(env.url('/index.html'));
        await waitForContainer(page, 'loginContainer');
        await fillAndSubmit(page, account.email, account.password);
        await page.waitForFunction(() => document.getElementById('errorMessage').style.display === 'block');
        assert.deepEqual(await errorBox(page), { display: 'block', text: '登录失败，请检查网络连接', children: 0 });
        assert.deepEqual(await busyState(page), { disabled: false, text: 'inline', loading: 'none' });
        assert.equal((await waitForConsole(console, 'Login error:')).type, 'error');
        assert.equal(await page.evaluate(() => localStorage.getItem('mirevane_user')), null);
        const state = await service.state();
        assert.deepEqual([state.logins_succeeded, state.logins_refused], [0, 0]);
      } finally {
        await close();
      }
    });
  }

  test('a password of blanks is sent unchanged, the e-mail trimmed, with lang zh-CN', async () => {
    const service = await env.startService();
    const account = demoAccount(service);
    const { page, close } = await env.open({ path: '/index.html' });
    const requests = recordLoginRequests(page);
    try {
      await waitForContainer(page, 'loginContainer');
      await fillAndSubmit(page, ` ${account.email}  `, '   ');
      await page.waitForFunction(() => document.getElementById('errorMessage').style.display === 'block');
      assert.equal(requests.length, 1);
      const fields = Object.fromEntries(
        [...requests[0].matchAll(/name="(\w+)"\r\n\r\n([^\r]*)\r\n/g)].map((match) => [match[1], match[2]]),
      );
      assert.deepEqual(fields, { email: account.email, password: '   ', lang: 'zh-CN' });
      assert.deepEqual(Object.keys(fields), ['email', 'password', 'lang']);
    } finally {
      await close();
    }
  });
});

describe('busy state', () => {
  test('while pending: button disabled, loading text shown, error hidden; Enter sends no second request', async () => {
    const service = await env.startService(['slow-login']);
    const account = demoAccount(service);
    const { page, close } = await env.open({ path: '/index.html' });
    const requests = recordLoginRequests(page);
    try {
      await waitForContainer(page, 'loginContainer');
      await fillAndSubmit(page, 'someone@localhost', 'x');
      assert.equal((await errorBox(page)).text, '邮箱格式不正确');

      await fillAndSubmit(page, account.email, 'wrong password');
      assert.deepEqual(await busyState(page), { disabled: true, text: 'none', loading: 'inline' });
      assert.equal((await errorBox(page)).display, 'none');
      await page.focus('#password');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');

      await page.waitForFunction(() => document.getElementById('errorMessage').style.display === 'block', null, {
        timeout: 15000,
      });
      assert.equal((await errorBox(page)).text, '邮箱或密码错误');
      assert.deepEqual(await busyState(page), { disabled: false, text: 'inline', loading: 'none' });
      await settle(page);
      assert.equal(requests.length, 1);
      assert.equal((await service.state()).logins_refused, 1);
    } finally {
      await close();
    }
  });
});

describe('successful sign-in', () => {
  test('stores the record and replaces the page with the remote dashboard after 800 ms', async () => {
    const service = await env.startService();
    const account = demoAccount(service);
    const { page, console, close } = await env.openWithCookies({ clock: true, path: '/index.html' });
    const navigations = recordDashboardNavigations(page);
    try {
      await waitForContainer(page, 'loginContainer');
      await fillAndSubmit(page, account.email, account.password);
      await waitForConsole(console, '登录成功:');
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mirevane_user')));
      assert.equal(stored.email, account.email);
      assert.ok(stored.id);

      await page.clock.runFor(799);
      await settle(page);
      assert.equal(navigations.length, 0);
      assert.ok(!hasLine(console, '跳转到远程管理后台...'));

      await Promise.all([page.waitForURL(REMOTE_DASHBOARD_URL), page.clock.runFor(1)]);
      assert.ok(hasLine(console, '跳转到远程管理后台...'));
      // The service's cookie came with the top-level navigation.
      const state = await service.state();
      assert.equal(state.logins_succeeded, 1);
      assert.equal(state.dashboard_hits_with_session, 1);
      assert.equal(state.status_checks_with_cookie, 0);

      // Replaced, not pushed: going back does not return to the sign-in page.
      await page.goBack().catch(() => {});
      assert.notEqual(page.url(), env.url('/index.html'));
    } finally {
      await close();
    }
  });
});

describe('a stored sign-in', () => {
  test('leaves the sign-in page 350 ms after load even with the service down', async () => {
    await env.stopService();
    const { page, console, close } = await env.open({ user: usableRecord, clock: true, path: '/index.html' });
    const navigations = recordDashboardNavigations(page);
    try {
      await waitForContainer(page, 'maintenanceContainer');
      await page.clock.runFor(349);
      await settle(page);
      assert.equal(navigations.length, 0);

      await page.clock.runFor(1);
      await waitForConsole(console, '登录页：检测到已登录用户:');
      await page.waitForRequest((request) => request.url() === REMOTE_DASHBOARD_URL);
      assert.ok(!hasLine(console, '应用启动：'));
    } finally {
      await close();
    }
  });

  test('back from a console that could not be loaded: the notice checks again with a growing wait, then the console', async () => {
    await env.stopService();
    const { page, console, close } = await env.open({
      user: usableRecord, clock: true, countTimerRuns: true, path: '/index.html?service=unreachable',
    });
    const navigations = recordDashboardNavigations(page);
    const autoChecks = () => console.filter((m) => m.text.startsWith('自动重新检测（定时）')).length;
    try {
      await waitForContainer(page, 'maintenanceContainer');
      await waitForConsole(console, '远程管理后台无法打开，显示维护提示');
      assert.ok(!hasLine(console, '开始检测系统状态:'), 'no check is said to start');
      assert.ok(!hasLine(console, '检测失败:'), 'no check at once');
      // The notice checks again after 5 s, then 10 s and 20 s later: three
      // checks in the first minute, the next one 40 s after the third. No
      // timer sends the window back to the console meanwhile, and the page
      // does nothing else while it waits.
      const timerRuns = await page.evaluate(() => window.timerRuns);
      for (const [wait, checks] of [[4999, 0], [1, 1], [10000, 2], [20000, 3], [39999, 3], [1, 4]]) {
        await page.clock.runFor(wait);
        await settle(page);
        assert.equal(autoChecks(), checks, `after ${wait} ms more`);
      }
      assert.equal(navigations.length, 0);
      const runsWhileWaiting = (await page.evaluate(() => window.timerRuns)) - timerRuns;
      assert.ok(runsWhileWaiting <= 12, `${runsWhileWaiting} timer runs in 75 s of waiting`);
      assert.ok(!hasLine(console, '应用启动：'), texts(console).join('\n'));
      assert.ok(!hasLine(console, '登录页：检测到已登录用户:'), texts(console).join('\n'));

      // The service is back: the next automatic check finds it, and the
      // routing goes on as after the retry button.
      await env.startService();
      await page.clock.runFor(80000);
      await waitForConsole(console, FORM_SHOWN);
      await page.clock.runFor(100);
      await waitForConsole(console, '已登录，从登录页跳转到远程管理后台');
      await eventually(() => navigations.length === 1, { what: 'navigation to the remote dashboard' });
    } finally {
      await close();
    }
  });

  test('the notice checks at once when the network comes back, and its wait outlives a console that fails again', async () => {
    await env.stopService();
    const { page, console, close } = await env.open({
      user: usableRecord, clock: true, path: '/index.html?service=unreachable',
    });
    try {
      await waitForContainer(page, 'maintenanceContainer');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await waitForConsole(console, '自动重新检测（网络已恢复）');
      await waitForConsole(console, '检测失败:');
      await page.evaluate(() => window.dispatchEvent(new Event('mirevane-resumed')));
      await waitForConsole(console, '自动重新检测（系统已唤醒）');
      // Each failed check doubles the wait, and the next visit back from a
      // failing console starts from there: it does not check within 5 s.
      await page.clock.runFor(5000);
      await settle(page);
      await page.clock.runFor(10000);
      await settle(page);
      const kept = await page.evaluate(() => Number(sessionStorage.getItem('mirevane_retry_delay')));
      assert.ok(kept > 5000, `kept wait ${kept} ms`);
      await page.evaluate(() => window.location.replace('index.html?service=unreachable'));
      await waitForConsole(console, '远程管理后台无法打开，显示维护提示');
      const before = console.filter((m) => m.text.startsWith('自动重新检测')).length;
      await page.clock.runFor(5000);
      await settle(page);
      assert.equal(console.filter((m) => m.text.startsWith('自动重新检测')).length, before);
    } finally {
      await close();
    }
  });

  test('an expired record is removed and the form stays', async () => {
    await env.startService();
    const expired = { ...usableRecord, login_time: CLOCK_START_SECONDS - 86401 };
    const { page, console, close } = await env.open({ user: expired, clock: true, path: '/index.html' });
    const navigations = recordDashboardNavigations(page);
    try {
      await waitForContainer(page, 'loginContainer');
      await page.clock.runFor(1000);
      await settle(page);
      assert.equal(navigations.length, 0);
      assert.ok(hasLine(console, '登录已过期'));
      assert.ok(hasLine(console, '应用启动：未检测到登录信息'));
      assert.equal(await page.evaluate(() => localStorage.getItem('mirevane_user')), null);
      assert.deepEqual(await errorBox(page), { display: 'none', text: '', children: 0 });
    } finally {
      await close();
    }
  });
});

describe('start-up routing on the sign-in page', () => {
  // path → whether the routing counts it as the sign-in page
  const cases = [
    { path: '/index.html', signInPage: true },
    { path: '/', signInPage: true },
    { path: '/elsewhere', signInPage: false },
  ];
  for (const { path, signInPage } of cases) {
    test(`${path}: ${signInPage ? 'sends a signed-in user on once the form shows' : 'routing does nothing'}`, async () => {
      await env.startService();
      const { page, console, close } = await env.open({ user: usableRecord, clock: true });
      // Recorded from before the page loads: the routing may already leave it while it loads.
      const navigations = recordDashboardNavigations(page);
      try {
        await page.goto(env.url(path), { waitUntil: 'commit' });
        // The gate shows the form; the routing script checks at once if it
        // starts after that, else as it sees the form show: either way only
        // once the form has shown.
        await waitForConsole(console, FORM_SHOWN);
        await page.clock.runFor(100);
        await settle(page);
        if (signInPage) {
          await waitForConsole(console, '已登录，从登录页跳转到远程管理后台');
          const routed = lineIndex(console, '应用启动：检测到已登录用户');
          assert.ok(lineIndex(console, FORM_SHOWN) < routed, texts(console).join('\n'));
          // The routing check came first; the module's own check (350 ms) has not run.
          assert.ok(!hasLine(console, '登录页：检测到已登录用户:'));
          await eventually(() => navigations.length === 1, { what: 'navigation to the remote dashboard' });
        } else {
          await waitForContainer(page, 'loginContainer');
          assert.ok(!hasLine(console, '应用启动：'));
          assert.equal(navigations.length, 0);
        }
      } finally {
        await close();
      }
    });
  }

  test('with the form hidden, the routing check waits at most 10000 ms', async () => {
    const service = await env.startService(['never-answers']);
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      await page.clock.runFor(9999);
      await settle(page);
      assert.ok(!hasLine(console, '应用启动：'));
      await page.clock.runFor(1);
      await waitForConsole(console, '应用启动：未检测到登录信息');
      assert.equal(console.filter((m) => m.text.startsWith('应用启动：')).length, 1);
      await page.clock.runFor(5000);
      await settle(page);
      assert.equal(console.filter((m) => m.text.startsWith('应用启动：')).length, 1);
    } finally {
      await close();
      await service.release();
    }
  });
});
