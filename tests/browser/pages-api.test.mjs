// The service API client js/api.js: the bearer token on request/get/post but
// never on login, error messages, non-JSON bodies, the stored sign-in check
// and its 86400 s boundary, and sign-out.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { waitForConsole } from './lib/harness.mjs';
import { CLOCK_START_SECONDS, demoAccount, hasLine, usePagesEnvironment } from './pages-support.mjs';

const env = usePagesEnvironment();

// A page of the app origin whose path is neither the sign-in nor the dashboard
// page (it is served the sign-in page's markup), so the routing leaves it alone.
const NEUTRAL_PATH = '/client-probe';

/** Runs `call` (source of an async arrow taking no arguments) in the page; returns {value} or {error}. */
function run(page, call) {
  return page.evaluate(async (source) => {
    try {
      return { value: await (0, eval)(source)() };
    } catch (error) {
      return { error: { name: error.name, message: error.message } };
    }
  }, call);
}

const storage = (page) =>
  page.evaluate(() => ({
    user: localStorage.getItem('mirevane_user'),
    token: localStorage.getItem('mirevane_token'),
  }));

describe('the bearer token', () => {
  const cases = [
    { name: 'get', call: "async () => api.get('/__demo/echo')", method: 'GET', body: '' },
    { name: 'post', call: "async () => api.post('/__demo/echo', { room: 7 })", method: 'POST', body: '{"room":7}' },
    {
      name: 'request with options laid over the defaults',
      call: "async () => api.request('/__demo/echo', { method: 'PUT', body: 'x', headers: { 'content-type': 'text/plain' } })",
      method: 'PUT',
      body: 'x',
      contentType: 'text/plain',
    },
  ];

  for (const { name, call, method, body, contentType = 'application/json' } of cases) {
    test(`${name} sends it`, async () => {
      await env.startService();
      const { page, close } = await env.open({ token: 'tok-123', clock: true, path: NEUTRAL_PATH });
      try {
        const { value, error } = await run(page, call);
        assert.equal(error, undefined);
        assert.equal(value.method, method);
        assert.equal(value.authorization, 'Bearer tok-123');
        assert.equal(value.content_type, contentType);
        assert.equal(value.body, body);
      } finally {
        await close();
      }
    });
  }

  test('without a stored token no Authorization header is sent', async () => {
    await env.startService();
    const { page, close } = await env.open({ clock: true, path: NEUTRAL_PATH });
    try {
      const { value } = await run(page, "async () => api.get('/__demo/echo')");
      assert.equal(value.authorization, '');
      assert.equal(value.content_type, 'application/json');
    } finally {
      await close();
    }
  });

  test('a token stored by another page after load is picked up by getToken', async () => {
    await env.startService();
    const { page, close } = await env.open({ clock: true, path: NEUTRAL_PATH });
    try {
      await page.evaluate(() => localStorage.setItem('mirevane_token', 'later'));
      const { value } = await run(page, "async () => api.get('/__demo/echo')");
      assert.equal(value.authorization, 'Bearer later');
    } finally {
      await close();
    }
  });

  test('login never sends it: a plain multipart form without Authorization', async () => {
    const service = await env.startService();
    const account = demoAccount(service);
    const { page, close } = await env.open({ token: 'tok-123', clock: true, path: NEUTRAL_PATH });
    try {
      const { value, error } = await run(
        page,
        `async () => api.login(${JSON.stringify(account.email)}, ${JSON.stringify(account.password)})`,
      );
      assert.equal(error, undefined);
      assert.equal(value.ok, true);
      const { last_login } = await service.state();
      assert.equal(last_login.authorization_header, false);
      assert.match(last_login.content_type, /^multipart\/form-data; boundary=/);
      assert.equal(last_login.lang, 'zh-CN');
      assert.equal(last_login.succeeded, true);
    } finally {
      await close();
    }
  });
});

describe('request errors', () => {
  // echo query → rejection of get()
  const cases = [
    { query: '?status=500&kind=error', error: { name: 'Error', message: '演示错误' } },
    { query: '?status=404', error: { name: 'Error', message: 'HTTP 404' } },
    // A body that is not JSON fails with the parse error, not the status text.
    { query: '?status=500&kind=html', error: { name: 'SyntaxError' } },
    { query: '?kind=html', error: { name: 'SyntaxError' } },
  ];
  for (const { query, error: expected } of cases) {
    test(`get ${query} rejects with ${expected.message ?? expected.name}`, async () => {
      await env.startService();
      const { page, console, close } = await env.open({ clock: true, path: NEUTRAL_PATH });
      try {
        const { error } = await run(page, `async () => api.get('/__demo/echo${query}')`);
        assert.equal(error.name, expected.name);
        if (expected.message) assert.equal(error.message, expected.message);
        else assert.doesNotMatch(error.message, /^HTTP /);
        const line = await waitForConsole(console, 'API Request Error:');
        assert.equal(line.type, 'error');
      } finally {
        await close();
      }
    });
  }

  test('a service withheld by CORS fails like a network failure', async () => {
    await env.stopService();
    const { page, close } = await env.open({ clock: true, path: NEUTRAL_PATH });
    try {
      const { error } = await run(page, "async () => api.get('/__demo/echo')");
      assert.deepEqual(error, { name: 'TypeError', message: 'Failed to fetch' });
    } finally {
      await close();
    }
  });
});

describe('login', () => {
  const previous = { id: 99, email: 'earlier@example.com', login_time: 0 };
  // fault modes, whether to use the right password → outcome, and whether the stored record is replaced
  const cases = [
    { faults: [], right: true, resolves: true, stores: true },
    { faults: ['login-no-data'], right: true, resolves: true, stores: false },
    { faults: [], right: false, error: { name: 'Error', message: '邮箱或密码错误' } },
    { faults: ['login-no-error-text'], right: false, error: { name: 'Error', message: '登录失败' } },
    { faults: ['login-refused'], right: true, error: { name: 'Error', message: '账号暂时无法登录，请联系管理员' } },
    // An error status with a body that is not JSON fails with the parse error.
    { faults: ['login-html-500'], right: true, error: { name: 'SyntaxError' } },
    { faults: ['login-no-cors'], right: true, error: { name: 'TypeError', message: 'Failed to fetch' } },
  ];

  for (const { faults, right, resolves, stores, error: expected } of cases) {
    const label = `${faults.join(',') || 'ok'}, ${right ? 'right' : 'wrong'} password`;
    test(`${label} → ${resolves ? 'resolves' : expected.message ?? expected.name}`, async () => {
      const service = await env.startService(faults);
      const account = demoAccount(service);
      const password = right ? account.password : 'not-the-password';
      const { page, console, close } = await env.open({ user: previous, clock: true, path: NEUTRAL_PATH });
      try {
        const { value, error } = await run(
          page,
          `async () => api.login(${JSON.stringify(account.email)}, ${JSON.stringify(password)})`,
        );
        const { user } = await storage(page);
        if (resolves) {
          assert.equal(error, undefined);
          assert.equal(value.ok, true);
          if (stores) {
            assert.equal(value.data.email, account.email);
            assert.equal(user, JSON.stringify(value.data));
          } else {
            assert.equal(value.data, undefined);
            assert.equal(user, JSON.stringify(previous));
          }
        } else {
          assert.equal(error.name, expected.name);
          if (expected.message) assert.equal(error.message, expected.message);
          else assert.notEqual(error.message, '登录失败');
          assert.equal(user, JSON.stringify(previous));
          assert.equal((await waitForConsole(console, 'Login Error:')).type, 'error');
        }
      } finally {
        await close();
      }
    });
  }
});

describe('checkAuth', () => {
  const now = CLOCK_START_SECONDS;
  const record = (fields) => JSON.stringify({ id: 7, email: 'user@example.com', ...fields });
  // stored text → whether it is the result, whether the key is removed, console line
  const cases = [
    { name: 'missing', stored: undefined, usable: false, removed: false },
    { name: 'empty text', stored: '', usable: false, removed: false },
    { name: 'JSON null', stored: 'null', usable: false, removed: true },
    { name: 'no email', stored: JSON.stringify({ id: 7 }), usable: false, removed: true },
    { name: 'id 0', stored: record({ id: 0 }), usable: false, removed: true },
    { name: 'empty email', stored: record({ email: '' }), usable: false, removed: true },
    { name: 'not JSON', stored: '{oops', usable: false, removed: true, line: ['检查登录状态错误:', 'error'] },
    { name: 'no login_time', stored: record({}), usable: true },
    { name: 'login_time 0, however old', stored: record({ login_time: 0 }), usable: true },
    { name: 'exactly 86400 s old', stored: record({ login_time: now - 86400 }), usable: true },
    { name: '86401 s old', stored: record({ login_time: now - 86401 }), usable: false, removed: true, line: ['登录已过期', 'log'] },
    { name: 'signed in just now', stored: record({ login_time: now }), usable: true },
  ];

  for (const { name, stored, usable, removed, line } of cases) {
    test(`${name} → ${usable ? 'the record' : 'null'}${removed ? ', key removed' : ''}`, async () => {
      await env.stopService();
      const { page, console, close } = await env.open({ user: stored, clock: true, path: NEUTRAL_PATH });
      try {
        const { value, error } = await run(page, 'async () => api.checkAuth()');
        assert.equal(error, undefined);
        const { user } = await storage(page);
        if (usable) {
          assert.deepEqual(value, JSON.parse(stored));
          assert.equal(user, stored);
        } else {
          assert.equal(value, null);
          assert.equal(user, removed ? null : stored ?? null);
        }
        if (line) assert.ok(hasLine(console, line[0], line[1]), `console line ${line[0]}`);
        assert.ok(!hasLine(console, '登录已过期') || name === '86401 s old');
      } finally {
        await close();
      }
    });
  }
});

describe('token access and sign-out', () => {
  test('setToken writes non-empty values and removes the key for empty ones', async () => {
    await env.stopService();
    const { page, close } = await env.open({ clock: true, path: NEUTRAL_PATH });
    try {
      const seen = await page.evaluate(() => {
        const steps = [];
        const snap = () => steps.push([api.token, localStorage.getItem('mirevane_token'), api.getToken()]);
        api.setToken('abc');
        snap();
        api.setToken('');
        snap();
        api.setToken('def');
        api.setToken(null);
        snap();
        return steps;
      });
      assert.deepEqual(seen, [
        ['abc', 'abc', 'abc'],
        ['', null, null],
        [null, null, null],
      ]);
    } finally {
      await close();
    }
  });

  test('logout clears both keys and leaves a history entry', async () => {
    await env.stopService();
    const { page, close } = await env.open({
      user: { id: 1, email: 'u@example.com', login_time: 0 },
      token: 't',
      clock: true,
      path: '/signout-probe',
    });
    try {
      await Promise.all([page.waitForURL(env.url('/index.html')), page.evaluate(() => api.logout())]);
      const afterLogout = await storage(page);
      assert.deepEqual(afterLogout, { user: null, token: null });
      await page.goBack();
      assert.equal(page.url(), env.url('/signout-probe'));
    } finally {
      await close();
    }
  });
});
