// The network check module js/network-check.js, which no page of the bundle
// loads: each test puts it on a small host page, served from loopback, that
// carries the sign-in page's three containers and loads the module's bytes
// from the asset server.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { SERVICE_ORIGIN, startPageServer, waitForConsole } from './lib/harness.mjs';
import {
  CHECK_API_URL,
  eventually,
  hasLine,
  settle,
  shownContainers,
  usePagesEnvironment,
  waitForContainer,
} from './pages-support.mjs';

const env = usePagesEnvironment();

const FAVICON = `${SERVICE_ORIGIN}/favicon.ico`;

function hostPage(
  assetsOrigin,
  { retryButton = true, loginContainer = true, scripts = ['js/network-check.js'], inline = '' } = {},
) {
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="UTF-8"><title>host</title></head>
<body>
<div id="checkingContainer">checking</div>
<div id="maintenanceContainer" style="display: none;">maintenance
${retryButton ? '<button type="button" id="retryCheckButton">重新检测</button>' : ''}</div>
${loginContainer ? '<div id="loginContainer" style="display: none;">form</div>' : ''}
${scripts.map((src) => `<script src="${assetsOrigin}/${src}"></script>`).join('\n')}
${inline ? `<script>${inline}</script>` : ''}
</body>
</html>`;
}

const HOSTS = {
  '/host.html': {},
  '/host-missing-parts.html': { loginContainer: false, retryButton: false },
  '/host-with-client.html': { scripts: ['js/api.js', 'js/network-check.js'] },
  // A check that never settles, the only way past the 4000 ms cap: it stands
  // in for the module's own check, which runs at DOMContentLoaded, after this.
  '/host-hung-check.html': { inline: 'showNetworkCheckResult = () => new Promise(() => {});' },
};

let hosts;
before(async () => {
  // The asset server is started by the environment's own hook.
  await eventually(() => env.assets, { what: 'asset server' });
  hosts = await startPageServer(
    Object.fromEntries(Object.entries(HOSTS).map(([path, options]) => [path, hostPage(env.assets.origin, options)])),
  );
});
after(() => hosts?.stop());

/** Starts the demo service so that the host pages may read its answers too. */
const startService = (faults = []) => env.startService(faults, { allowOrigins: [hosts.origin] });

/** Opens a host page; records the image probes it sends. */
async function openHost(path = '/host.html', openOptions = {}) {
  const opened = await env.open(openOptions);
  opened.probes = [];
  opened.page.on('request', (request) => {
    if (request.url().startsWith(FAVICON)) opened.probes.push(request.url());
  });
  opened.go = (options) => opened.page.goto(hosts.origin + path, options);
  return opened;
}

const count = (messages, prefix) => messages.filter((m) => m.text.startsWith(prefix)).length;

describe('outcomes', () => {
  // service (fault modes, or down) → container shown, lines that must and must not appear
  const cases = [
    { faults: [], shows: 'loginContainer', lines: ['API 响应状态: 200 OK (', '✓ 系统检测成功（'], probe: false },
    { faults: ['ok-false'], shows: 'maintenanceContainer', lines: ['✗ 系统检测失败（'], probe: false },
    { faults: ['ok-string'], shows: 'maintenanceContainer', lines: ['✗ 系统检测失败（'], probe: false },
    { faults: ['html'], shows: 'maintenanceContainer', lines: ['✗ JSON 解析失败:', '响应文本:'], probe: false },
    { faults: ['503'], shows: 'maintenanceContainer', lines: ['✗ API 响应异常（', '错误响应内容: {"ok":true}'], probe: false },
    // A status request withheld under CORS: the image probe gets an answer.
    {
      faults: ['no-cors'],
      shows: 'loginContainer',
      lines: ['检测到网络相关错误，尝试备用检测方法...', '✓ Image 检测成功（onload，', '✓ 备用检测成功，系统可访问'],
      probe: true,
    },
    // No service at all: the probe's error event still counts as an answer.
    {
      faults: null,
      shows: 'loginContainer',
      lines: ['错误类型: TypeError', '✓ Image 检测成功（onerror，但服务器有响应，'],
      probe: true,
    },
    // Aborted after 3000 ms: no probe.
    {
      faults: ['never-answers'],
      shows: 'maintenanceContainer',
      lines: ['检测超时，中止请求', '✗ 系统检测超时（'],
      probe: false,
    },
  ];

  for (const { faults, shows, lines, probe } of cases) {
    test(`${faults === null ? 'service down' : faults.join(',') || 'ok'} → ${shows}`, async () => {
      if (faults === null) await env.stopService();
      else await startService(faults);
      const { page, console, probes, go, close } = await openHost();
      try {
        await go();
        await waitForContainer(page, shows);
        await waitForConsole(console, '✓ UI 更新完成');
        for (const line of lines) await waitForConsole(console, line);
        assert.equal(console[0].text, '初始化网络检测...');
        assert.ok(hasLine(console, `开始检测系统状态: ${CHECK_API_URL}`));
        assert.ok(hasLine(console, '检测完成，结果:'));
        assert.equal(hasLine(console, '使用备用方法检测（Image）...'), probe);
        if (probe) {
          assert.match(probes[0], new RegExp(`^${FAVICON.replace(/[.?]/g, '\\$&')}\\?t=\\d{13}$`));
        } else {
          assert.equal(probes.length, 0);
        }
        await waitForConsole(console, '✓ 检测完成，已清除强制超时');
        await env.service?.release();
      } finally {
        await close();
      }
    });
  }
});

describe('limits', () => {
  test('a probe still pending at the 4000 ms cap: maintenance notice; a late probe success does not count', async () => {
    await startService();
    const { page, console, go, close } = await openHost('/host.html', { clock: true });
    const heldChecks = [];
    const heldProbes = [];
    await page.route(CHECK_API_URL, (route) => heldChecks.push(route));
    await page.route((url) => url.href.startsWith(FAVICON), (route) => heldProbes.push(route));
    try {
      await go();
      await eventually(() => heldChecks.length === 1, { what: 'status request' });
      // At 1000 ms the start safeguard finds the check still running and starts a second one.
      await page.clock.runFor(1600);
      await eventually(() => heldChecks.length === 2, { what: 'second status request' });
      assert.ok(hasLine(console, '检测可能未执行，强制启动', 'warning'));
      // Both requests fail the way a network failure does; the probes start at 1600 ms.
      // (With the clock standing still both probe the same address, which the engine loads once.)
      await Promise.all(heldChecks.map((route) => route.abort('failed')));
      await eventually(() => heldProbes.length === 1 && count(console, '使用备用方法检测（Image）...') === 2, {
        what: 'image probes',
      });

      await page.clock.runFor(2399);
      await settle(page);
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);

      await page.clock.runFor(1);
      await waitForContainer(page, 'maintenanceContainer');
      assert.equal((await waitForConsole(console, '检测超时（4秒），认为系统不可访问')).type, 'warning');
      assert.ok(hasLine(console, '检测完成，结果: false'));

      // The probe answers after the first check's cap: that check's late success is ignored;
      // only the safeguard's second check, still within its own cap, acts on it.
      await heldProbes[0].continue();
      await eventually(() => count(console, '✓ 备用检测成功，系统可访问') === 2, { what: 'late probe results' });
      await eventually(() => count(console, '✓ UI 更新完成') === 2, { what: 'second check' });
      assert.equal(count(console, '检测完成，结果:'), 2);
      assert.equal(count(console, '检测超时（4秒）'), 1);
    } finally {
      await close();
    }
  });

  // On the page clock: one millisecond before the limit nothing has happened; at the limit the
  // maintenance notice shows, with the limit's own line.
  const boundaries = [
    // The status request never answers: the check aborts it at 3000 ms, before the 4000 ms cap.
    { name: 'a status request aborted at 3000 ms', path: '/host.html', holdCheck: true, limit: 3000,
      line: '✗ 系统检测超时（3000ms），系统可能不可访问', type: 'log' },
    // A check stuck outside its capped race: the forced outcome comes at 5000 ms.
    { name: 'a check that never settles forced to the notice at 5000 ms', path: '/host-hung-check.html', limit: 5000,
      line: '⚠ 检测超时（5秒），强制显示维护提示', type: 'warning' },
  ];
  for (const { name, path, holdCheck = false, limit, line, type } of boundaries) {
    test(name, async () => {
      await startService();
      const { page, console, go, close } = await openHost(path, { clock: true });
      const heldChecks = [];
      if (holdCheck) await page.route(CHECK_API_URL, (route) => heldChecks.push(route));
      try {
        await go();
        await waitForConsole(console, '初始化网络检测...');
        if (holdCheck) await eventually(() => heldChecks.length === 1, { what: 'status request' });

        await page.clock.runFor(limit - 1);
        await settle(page);
        assert.deepEqual(await shownContainers(page), ['checkingContainer']);
        assert.ok(!hasLine(console, line), `seen before ${limit} ms`);

        await page.clock.runFor(1);
        await waitForContainer(page, 'maintenanceContainer');
        assert.equal((await waitForConsole(console, line)).type, type);
      } finally {
        await close();
      }
    });
  }

  test('the start safeguard runs a second check, and from then on a retry runs two', async () => {
    await startService(['never-answers']);
    const { page, console, go, close } = await openHost();
    try {
      await go();
      await waitForConsole(console, '检测可能未执行，强制启动');
      await waitForContainer(page, 'maintenanceContainer');
      await eventually(() => count(console, '✓ 检测完成，已清除强制超时') === 2, { what: 'both checks' });
      assert.equal(count(console, '初始化网络检测...'), 2);

      await env.service.release();
      await startService();
      const before = count(console, '开始显示网络检测结果...');
      await page.click('#retryCheckButton');
      await waitForContainer(page, 'loginContainer');
      await eventually(() => count(console, '✓ UI 更新完成') === 4, { what: 'two retried checks' });
      assert.equal(count(console, '点击重新检测按钮'), 2);
      assert.equal(count(console, '开始显示网络检测结果...') - before, 2);
    } finally {
      await close();
    }
  });
});

describe('retry and page shape', () => {
  test('a retry shows the checking state and checks again', async () => {
    await startService(['503']);
    const { page, console, go, close } = await openHost();
    try {
      await go();
      await waitForContainer(page, 'maintenanceContainer');
      await startService();
      await page.click('#retryCheckButton');
      await waitForContainer(page, 'loginContainer');
      assert.equal(count(console, '点击重新检测按钮'), 1);
      assert.ok(!hasLine(console, '检测可能未执行'));
    } finally {
      await close();
    }
  });

  test('a missing container: the check only reports it', async () => {
    await startService();
    const { page, console, go, close } = await openHost('/host-missing-parts.html');
    try {
      await go();
      const line = await waitForConsole(console, '找不到必要的 DOM 元素:');
      assert.equal(line.type, 'error');
      assert.ok(hasLine(console, '未找到重试按钮', 'warning'));
      await settle(page, 1500);
      assert.deepEqual(await shownContainers(page), ['checkingContainer']);
    } finally {
      await close();
    }
  });

  test('cannot share a page with the API client: both declare API_BASE_URL', async () => {
    await startService();
    const { page, errors, go, close } = await openHost('/host-with-client.html');
    try {
      await go();
      await eventually(() => errors.length > 0, { what: 'page error' });
      assert.match(errors[0].message, /API_BASE_URL/);
      assert.equal(await page.evaluate(() => typeof initNetworkCheck), 'undefined');
      assert.equal(await page.evaluate(() => typeof api), 'object');
    } finally {
      await close();
    }
  });
});
