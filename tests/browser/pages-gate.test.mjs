// The sign-in page's status gate: which container each status answer leads
// to, what it writes to the console, and its two 40000 ms limits.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { waitForConsole } from './lib/harness.mjs';
import {
  CHECK_API_URL,
  FORM_SHOWN,
  eventually,
  hasLine,
  lineIndex,
  settle,
  shownContainers,
  texts,
  usePagesEnvironment,
  waitForContainer,
} from './pages-support.mjs';

const env = usePagesEnvironment();

describe('status answers', () => {
  // fault mode of the demo service → container shown, console lines that must appear
  const cases = [
    { faults: [], shows: 'loginContainer', lines: ['API 响应: {"ok":true}', FORM_SHOWN] },
    { faults: ['ok-false'], shows: 'maintenanceContainer', lines: ['✗ 系统不可访问，显示维护提示', '响应数据:'] },
    { faults: ['ok-number'], shows: 'maintenanceContainer', lines: ['✗ 系统不可访问，显示维护提示'] },
    { faults: ['ok-string'], shows: 'maintenanceContainer', lines: ['✗ 系统不可访问，显示维护提示'] },
    { faults: ['bare-true'], shows: 'maintenanceContainer', lines: ['✗ 系统不可访问，显示维护提示'] },
    { faults: ['no-ok'], shows: 'maintenanceContainer', lines: ['✗ 系统不可访问，显示维护提示'] },
    { faults: ['503'], shows: 'maintenanceContainer', lines: ['API 响应异常，状态码: 503'], absent: ['API 响应:'] },
    { faults: ['empty'], shows: 'maintenanceContainer', lines: ['API 响应为空'], absent: ['JSON 解析失败:'] },
    { faults: ['blank'], shows: 'maintenanceContainer', lines: ['API 响应为空'], absent: ['JSON 解析失败:'] },
    { faults: ['html'], shows: 'maintenanceContainer', lines: ['JSON 解析失败:', '响应文本:'] },
    {
      faults: ['no-cors'],
      shows: 'maintenanceContainer',
      lines: ['检测失败:', '错误类型: TypeError', '错误消息: Failed to fetch'],
    },
  ];

  for (const { faults, shows, lines, absent = [] } of cases) {
    test(`${faults.join(',') || 'ok'} → ${shows}`, async () => {
      const service = await env.startService(faults);
      const { page, console, close } = await env.open({ path: '/index.html' });
      try {
        await waitForContainer(page, shows);
        for (const line of lines) await waitForConsole(console, line);
        for (const line of absent) assert.ok(!hasLine(console, line), `unexpected console line ${line}`);
        assert.equal(console[0].text, `开始检测系统状态: ${CHECK_API_URL}`);

        const { status_checks, last_status_check } = await service.state();
        assert.equal(status_checks, 1);
        assert.deepEqual(last_status_check, { origin: env.assets.origin, accept: 'application/json', cookie: false });
      } finally {
        await close();
      }
    });
  }

  test('console kinds of a parse failure are errors', async () => {
    await env.startService(['html']);
    const { page, console, close } = await env.open({ path: '/index.html' });
    try {
      await waitForContainer(page, 'maintenanceContainer');
      await waitForConsole(console, '响应文本:');
      const kinds = Object.fromEntries(console.map((m) => [m.text.split(/[: ]/)[0], m.type]));
      assert.equal(kinds['JSON'], 'error');
      assert.equal(kinds['响应文本'], 'error');
      assert.equal(kinds['API'], 'log');
    } finally {
      await close();
    }
  });

  test('a refused connection shows the maintenance notice at once', async () => {
    await env.stopService();
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      // The clock stands still: no timer can have decided this.
      await waitForContainer(page, 'maintenanceContainer');
      await waitForConsole(console, '错误类型: TypeError');
      assert.ok(hasLine(console, '检测失败:', 'error'));
      assert.ok(!hasLine(console, '检测超时'));
    } finally {
      await close();
    }
  });

  test('the page before the check decides: checking state only, texts and ids in place', async () => {
    await env.startService(['never-answers']);
    const { page, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);
      const facts = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        checking: document.querySelector('#checkingContainer .title').textContent,
        retry: document.getElementById('retryCheckButton').textContent,
        retryType: document.getElementById('retryCheckButton').type,
        maintenance: [...document.querySelector('#maintenanceContainer .maintenance-content').children].map((e) => e.textContent),
        formTitle: document.getElementById('title').textContent,
        formSubtitle: document.getElementById('subtitle').textContent,
        error: [document.getElementById('errorMessage').style.display, document.getElementById('errorMessage').textContent],
        loading: document.getElementById('loginButtonLoading').textContent,
        link: [document.querySelector('a.link').href, document.querySelector('a.link').target, document.querySelector('a.link').textContent],
        scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      }));
      assert.deepEqual(facts, {
        lang: 'zh-CN',
        title: 'Mirevane - 登录',
        checking: '正在检测系统状态...',
        retry: '重新检测',
        retryType: 'button',
        maintenance: ['🔧', '系统升级中', '升级中，请稍后再试，谢谢！', '重新检测'],
        formTitle: '登录 Mirevane 网站后台',
        formSubtitle: '使用您注册的邮箱和密码，进入网站主控制台。',
        error: ['none', ''],
        loading: '登录中...',
        link: [CHECK_API_URL.replace('api_check.php', 'user_register.php'), '_blank', '还没有账号？立即注册'],
        scripts: [null, 'js/api.js', 'js/app-init.js', 'js/login.js'],
      });
    } finally {
      await close();
    }
  });
});

describe('40000 ms limits', () => {
  test('a service that never answers is given up by the abort timer at 40000 ms', async () => {
    const service = await env.startService(['never-answers']);
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      await eventually(async () => (await service.state()).status_checks === 1, { what: 'status request' });
      await page.clock.runFor(39999);
      await settle(page);
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);
      assert.ok(!hasLine(console, '检测超时'));

      await page.clock.runFor(1);
      await waitForContainer(page, 'maintenanceContainer');
      await waitForConsole(console, '错误类型: AbortError');
      assert.ok(lineIndex(console, '检测超时，中止请求') < lineIndex(console, '检测失败:'));
      // The abort acted first, so the backup timer found the checking state hidden.
      await page.clock.runFor(60000);
      await settle(page);
      assert.ok(!hasLine(console, '检测超时（40秒），强制显示维护提示'));
    } finally {
      await close();
      await service.release();
    }
  });

  test('a stalled body is overruled by the backup timer; its late answer still decides', async () => {
    const service = await env.startService(['stalled-body']);
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      await eventually(async () => (await service.state()).status_checks === 1, { what: 'status request' });
      await page.clock.runFor(39999);
      await settle(page);
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);

      await page.clock.runFor(1);
      await waitForContainer(page, 'maintenanceContainer');
      const warning = await waitForConsole(console, '检测超时（40秒），强制显示维护提示');
      assert.equal(warning.type, 'warning');
      // Headers had arrived, so the abort timer was no longer running.
      assert.ok(!hasLine(console, '检测超时，中止请求'));
      assert.ok(!hasLine(console, '检测失败:'));

      await service.release();
      await waitForContainer(page, 'loginContainer');
      await waitForConsole(console, FORM_SHOWN);
    } finally {
      await close();
      await service.release();
    }
  });

  test('with the form shown, the backup timer changes nothing', async () => {
    await env.startService();
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    try {
      await waitForContainer(page, 'loginContainer');
      await page.clock.runFor(40000);
      await settle(page);
      assert.deepEqual(await shownContainers(page), ['loginContainer']);
      assert.ok(!hasLine(console, '检测超时'));
    } finally {
      await close();
    }
  });
});

describe('retry', () => {
  test('a retry starts a fresh backup timer and the earlier one no longer fires', async () => {
    await env.startService(['503']);
    const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
    let service;
    try {
      await waitForContainer(page, 'maintenanceContainer');
      // Backup timer of the first check is pending until 40000 ms.
      await page.clock.runFor(30000);
      service = await env.startService(['stalled-body']);
      await page.click('#retryCheckButton');
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);
      assert.equal((await waitForConsole(console, '重新检测...')).type, 'log');
      await eventually(async () => (await service.state()).status_checks === 1, { what: 'retried request' });

      // 40000 ms after load: the first backup timer would fire here.
      await page.clock.runFor(15000);
      await settle(page);
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);
      assert.ok(!hasLine(console, '检测超时（40秒）'));

      // 40000 ms after the retry: the fresh backup timer fires.
      await page.clock.runFor(25000);
      await waitForContainer(page, 'maintenanceContainer');
      await waitForConsole(console, '检测超时（40秒），强制显示维护提示');
      assert.equal(console.filter((m) => m.text.startsWith('检测超时（40秒）')).length, 1);
      assert.equal(console.filter((m) => m.text.startsWith('开始检测系统状态:')).length, 1);
    } finally {
      await close();
      await service?.release();
    }
  });

  test('a retry against a recovered service shows the form', async () => {
    await env.startService(['ok-false']);
    const { page, console, close } = await env.open({ path: '/index.html' });
    try {
      await waitForContainer(page, 'maintenanceContainer');
      await env.startService();
      await page.click('#retryCheckButton');
      await waitForContainer(page, 'loginContainer');
      assert.ok(texts(console).includes('重新检测...'));
    } finally {
      await close();
    }
  });

  // [what the newer check finds, how the older one ends late, container that stays]
  const superseded = [
    ['the service up', 'its body fails', 'loginContainer'],
    ['the service down', 'its body arrives with ok true', 'maintenanceContainer'],
  ];
  for (const [newer, older, stays] of superseded) {
    test(`a newer check finding ${newer} stands when an older one that ${older} ends late`, async () => {
      const service = await env.startService(['stalled-body']);
      const { page, console, close } = await env.open({ clock: true, path: '/index.html' });
      try {
        // The first check has its headers; its body is held. The backup timer
        // gives it up and offers the retry.
        await eventually(async () => (await service.state()).status_checks === 1, { what: 'status request' });
        await page.clock.runFor(40000);
        await waitForContainer(page, 'maintenanceContainer');

        // The retry's answer comes at once, from the test.
        await page.route(CHECK_API_URL, (route) => route.fulfill({
          status: stays === 'loginContainer' ? 200 : 503,
          headers: { 'access-control-allow-origin': env.assets.origin, 'cache-control': 'no-store' },
          contentType: 'application/json',
          body: '{"ok":true}',
        }));
        await page.click('#retryCheckButton');
        await waitForContainer(page, stays);
        await waitForConsole(console, stays === 'loginContainer' ? FORM_SHOWN : 'API 响应异常，状态码: 503');
        if (stays === 'loginContainer') await page.fill('#email', 'typing@example.test');

        // Now the first check ends.
        if (stays === 'loginContainer') await env.stopService();
        else await service.release();
        await waitForConsole(console, '已有更新的检测，忽略本次结果');
        await settle(page);
        assert.deepEqual(await shownContainers(page), [stays]);
        assert.equal(console.filter((m) => m.text === '已有更新的检测，忽略本次结果').length, 1);
        if (stays === 'loginContainer') {
          assert.equal(await page.inputValue('#email'), 'typing@example.test');
          assert.ok(!hasLine(console, '检测失败:'), texts(console).join('\n'));
        } else {
          assert.ok(!hasLine(console, 'API 响应: {"ok":true}'), texts(console).join('\n'));
        }
      } finally {
        await close();
        await env.service?.release();
      }
    });
  }
});
