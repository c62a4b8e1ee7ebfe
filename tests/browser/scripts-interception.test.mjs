// The manager's link and onclick layers, its link observer and the four
// variants of the preview operation, in Chromium.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  DASHBOARD_PATH,
  html,
  linesStartingWith,
  openFixture,
  panels,
  startFixtures,
} from './fixtures/scripts/support.mjs';

const PREVIEW_PATH = '/roomuseradmin/user_launcher_preview.php?preview_style=';

const RECORDER = `<script>
  window.pageRuns = [];
  document.addEventListener('click', (event) => pageRuns.push('document bubble: ' + (event.target.id || event.target.tagName)));
</script>`;

const LINKS_AND_BUTTONS = `
<a id="relative" href="help.php" target="_blank">帮助</a>
<a id="capitals" href="/admin/caps.php" target="_BLANK">大写</a>
<a id="icon" href="/admin/icon.php" target="_blank">
  <img alt="" width="10" height="10" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
</a>
<a id="no-href" target="_blank" onclick="pageRuns.push('no-href')">无地址</a>
<a id="js-open" href="javascript:void(0)" target="_blank" onclick="window.open('/admin/from-onclick.php')">脚本链接</a>
<a id="js-plain" href="javascript:void(0)" target="_blank">纯脚本</a>
<div id="nest-host"></div>

<button id="self" onclick="pageRuns.push('self'); window.open('report.php', '_self')">报表</button>
<button id="variable" onclick="var u = '/admin/v.php'; pageRuns.push('variable'); window.open(u)">变量</button>
<button id="untitled" onclick='window.open("/admin/untitled-button.php")'></button>
<div id="row" onclick="window.open('/admin/row.php')"><span id="row-cell">第一行</span></div>
<div id="wrapper" onclick="pageRuns.push('wrapper'); window.open('/admin/wrapper.php')"><button id="inner">内部按钮</button></div>
<button id="preview-args" onclick="pageRuns.push('preview-args'); openPreviewWindow('x')">预览</button>
<button id="script-preview">预览按钮</button>
<button id="plain" onclick="pageRuns.push('plain')">普通</button>
<script>
  for (const id of ['relative', 'capitals', 'icon', 'js-plain']) {
    document.getElementById(id).addEventListener('click', () => pageRuns.push(id));
  }
  // Nested links cannot come from markup: an inner link without target
  // inside an outer link with target "_blank".
  const outer = document.createElement('a');
  outer.href = '/admin/outer.php';
  outer.target = '_blank';
  outer.id = 'outer';
  const inner = document.createElement('a');
  inner.id = 'inner-link';
  inner.innerHTML = '<span id="nested-span">嵌套链接</span>';
  outer.appendChild(inner);
  document.getElementById('nest-host').appendChild(outer);
  document.getElementById('script-preview').onclick = () => {
    pageRuns.push('script-preview');
    window.open('/admin/script-preview.php', '_blank');
  };
</script>`;

const RADIOS = (checked) => ['classic', '深色 & 圆角/2']
  .map((value, i) => `<label><input type="radio" name="launcher_style" value="${value}"${checked === i ? ' checked' : ''}>${value}</label>`)
  .join('');

const PAGE_PREVIEW = `<script>
  function openPreviewWindow() {
    pageRuns.push('page preview');
    var style = document.querySelector('input[name="launcher_style"]:checked');
    window.open('/roomuseradmin/user_launcher_preview.php?preview_style=' + (style ? style.value : ''), '_blank', 'width=420,height=760');
  }
</script>`;

let fixtures;
before(async () => {
  fixtures = await startFixtures({
    [DASHBOARD_PATH]: html({ head: RECORDER, body: LINKS_AND_BUTTONS }),
    '/checked/admin/user_dashboard.php': html({
      head: RECORDER, body: `${RADIOS(1)}<button id="preview" onclick="openPreviewWindow()">预览</button>${PAGE_PREVIEW}`,
    }),
    '/unchecked/admin/user_dashboard.php': html({
      head: RECORDER, body: `${RADIOS(-1)}<button id="preview" onclick="openPreviewWindow()">预览</button>${PAGE_PREVIEW}`,
    }),
    '/onclick/admin/user_dashboard.php': html({
      head: RECORDER,
      body: `<button id="action">操作</button>
<script>
  var draftUrl = '/admin/draft.php';
  function save() { pageRuns.push('save'); }
  function openPreviewWindow(style) {
    pageRuns.push('preview ' + style);
    window.open('/roomuseradmin/user_launcher_preview.php?preview_style=' + style, '_blank', 'width=420');
  }
</script>`,
    }),
    '/engine/admin/user_dashboard.php': html({
      head: RECORDER,
      body: `<a id="mail-link" href="mailto:someone@example.test" target="_blank">邮件</a>
<a id="tel-link" href="tel:+861012345678" target="_blank">电话</a>
<a id="file-link" href="/files/report.csv" download target="_blank">导出</a>
<a id="blob-link" target="_blank">查看</a>
<a id="blob-download" download="notes.txt" target="_blank">保存</a>
<a id="data-download" href="data:text/plain,hello" download="hello.txt" target="_blank">数据</a>
<button id="open-mail" onclick="window.open('mailto:someone@example.test')">写信</button>
<button id="open-tel" onclick="pageRuns.push('tel'); window.open('tel:+861012345678', '_blank')">拨号</button>
<button id="open-blob" onclick="window.open(blobUrl)">打开</button>
<script>
  var blobUrl = URL.createObjectURL(new Blob(['notes'], { type: 'text/plain' }));
  document.getElementById('blob-link').href = blobUrl;
  document.getElementById('blob-download').href = blobUrl;
</script>`,
    }),
    '/layered/admin/user_dashboard.php': html({
      head: RECORDER,
      body: `<a id="served-link" href="/admin/served.php" target="_blank">服务链接</a>
<a id="link-with-onclick" href="/admin/from-href.php" target="_blank" onclick="window.open('/admin/from-onclick.php')">双重</a>`,
    }),
    '/files/report.csv': { body: 'a,b\n1,2\n', type: 'text/csv' },
    '/late/admin/user_dashboard.php': html({
      head: RECORDER, body: `${RADIOS(0)}<button id="preview" onclick="openPreviewWindow()">预览</button>`,
    }),
    '/declared/admin/user_dashboard.php': html({
      head: RECORDER,
      body: `${RADIOS(0)}<button id="preview" onclick="openPreviewWindow()">预览</button>
<script>function openPreviewWindow() { pageRuns.push('declared'); window.open('/z.php'); }</script>`,
    }),
  });
});
after(() => fixtures?.stop());

function clear(page) {
  return page.evaluate(() => {
    document.querySelectorAll('.mirevane-floating-window-overlay').forEach((overlay) => overlay.remove());
    pageRuns.length = 0;
  });
}

async function eventually(check, { timeoutMs = 5000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

const previewUrl = (value) => `${fixtures.server.origin}${PREVIEW_PATH}${encodeURIComponent(value)}`;

describe('links and onclick handlers on the console page', () => {
  let context;
  let page;
  let messages;
  let origin;
  before(async () => {
    ({ context, page, console: messages } = await openFixture(fixtures, DASHBOARD_PATH));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  // [element clicked, expected panels {title, src}, page handlers that ran,
  //  whether the web view itself opens a window]
  const clicks = [
    ['#relative', [{ title: '帮助', src: '{origin}/admin/help.php' }], []],
    ['#capitals', [{ title: '大写', src: '{origin}/admin/caps.php' }], []],
    ['#nested-span', [{ title: '嵌套链接', src: '{origin}/admin/outer.php' }], []],
    ['#icon', [{ title: '新窗口', src: '{origin}/admin/icon.php' }], []],
    ['#no-href', [], ['no-href', 'document bubble: no-href']],
    ['#js-open', [{ title: '脚本链接', src: '{origin}/admin/from-onclick.php' }], []],
    ['#js-plain', [], ['js-plain', 'document bubble: js-plain'], true],
    // More than one call: the page's handler runs as written, and the
    // window.open it makes during the click opens a floating window,
    // "_self" included, titled after the element.
    ['#self', [{ title: '报表', src: '{origin}/admin/report.php' }], ['self', 'document bubble: self']],
    ['#variable', [{ title: '变量', src: '{origin}/admin/v.php' }], ['variable', 'document bubble: variable']],
    ['#untitled', [{ title: '预览窗口', src: '{origin}/admin/untitled-button.php' }], []],
    ['#row-cell', [{ title: '第一行', src: '{origin}/admin/row.php' }], []],
    // The button is the handler element and has no onclick text: the click
    // goes on, the outer handler's call meets the bootstrap.
    ['#inner', [{ title: '新窗口', src: '{origin}/admin/wrapper.php' }], ['wrapper', 'document bubble: inner']],
    // The page has no openPreviewWindow: its handler runs and fails.
    ['#preview-args', [], ['preview-args', 'document bubble: preview-args']],
    ['#script-preview', [{ title: '新窗口', src: '{origin}/admin/script-preview.php' }], ['script-preview', 'document bubble: script-preview']],
    ['#plain', [], ['plain', 'document bubble: plain']],
  ];
  for (const [selector, expectedPanels, expectedRuns, webViewOpens = false] of clicks) {
    test(`click on ${selector}`, async () => {
      await clear(page);
      const popups = [];
      const onPopup = (p) => popups.push(p);
      context.on('page', onPopup);
      const popup = webViewOpens ? context.waitForEvent('page') : null;
      await page.click(selector);
      if (popup) await (await popup).close();
      await page.waitForTimeout(200);
      context.off('page', onPopup);
      const shown = (await panels(page)).map(({ title, src }) => ({ title, src }));
      assert.deepEqual(shown, expectedPanels.map((p) => ({ ...p, src: p.src.replace('{origin}', origin) })));
      assert.deepEqual(await page.evaluate(() => pageRuns), expectedRuns);
      assert.equal(page.url(), `${origin}${DASHBOARD_PATH}`);
      assert.equal(popups.length, webViewOpens ? 1 : 0);
    });
  }

  test('console lines of the layers', async () => {
    await clear(page);
    messages.length = 0;
    for (const selector of ['#relative', '#self', '#script-preview', '#plain']) {
      await clear(page);
      await page.click(selector);
    }
    await eventually(() => assert.ok(messages.some((m) => m.text.startsWith('Element with onclick found: pageRuns'))));
    const lines = messages.filter((m) =>
      /^(\[FloatingWindow\] Link|Element with onclick|Preview button)/.test(m.text));
    assert.equal(lines.length, 4);
    assert.ok(lines.every((m) => m.type === 'log'));
    assert.ok(lines[0].text.startsWith(`[FloatingWindow] Link with target="_blank" clicked: ${origin}/admin/help.php `));
    assert.equal(lines[1].text, "Element with onclick found: pageRuns.push('self'); window.open('report.php', '_self')");
    assert.equal(lines[2].text, 'Preview button clicked: 预览按钮');
    assert.equal(lines[3].text, "Element with onclick found: pageRuns.push('plain')");
  });

  test('the link observer reports links added after the start, and only those', async () => {
    assert.deepEqual(linesStartingWith(messages, '[FloatingWindow] New link'), []);
    await page.evaluate(() => {
      const add = (markup) => {
        const template = document.createElement('template');
        template.innerHTML = markup;
        document.getElementById('nest-host').appendChild(template.content.firstElementChild);
      };
      add('<div><a target="_blank" href="/admin/new-inside.php">a</a><a target="_BLANK" href="/admin/new-caps.php">b</a></div>');
      add('<a target="_blank" href="/admin/new-node.php">c</a>');
      add('<a target="_BLANK" href="/admin/new-node-caps.php">d</a>');
      add('<div><a target="_blank" href="javascript:void(0)">e</a><a target="_blank">f</a><a href="/admin/no-target.php">g</a></div>');
    });
    const expected = [
      `[FloatingWindow] New link detected: ${origin}/admin/new-inside.php`,
      `[FloatingWindow] New link detected: ${origin}/admin/new-caps.php`,
      `[FloatingWindow] New link node detected: ${origin}/admin/new-node.php`,
    ];
    await eventually(() =>
      assert.deepEqual(linesStartingWith(messages, '[FloatingWindow] New link').map((m) => m.text), expected));
    await page.waitForTimeout(100);
    assert.deepEqual(linesStartingWith(messages, '[FloatingWindow] New link').map((m) => m.text), expected);
  });
});

// A link the link layer takes is the layer's alone: no other click listener
// of the document runs for it, neither the manager's onclick layer (which
// would open a second window for the link's onclick text) nor a capture
// listener the page added after the manager was in.
describe('a link taken by the link layer reaches no later listener of the document', () => {
  let context;
  let page;
  let messages;
  let origin;
  before(async () => {
    ({ context, page, console: messages } = await openFixture(fixtures, '/layered/admin/user_dashboard.php'));
    origin = fixtures.server.origin;
    await page.evaluate(() => document.addEventListener('click', (event) => {
      pageRuns.push('document capture: ' + (event.target.id || event.target.tagName));
    }, true));
  });
  after(() => context?.close());

  // [link clicked, the one panel it opens]
  const links = [
    ['#served-link', { title: '服务链接', src: '/admin/served.php' }],
    ['#link-with-onclick', { title: '双重', src: '/admin/from-href.php' }],
  ];
  for (const [selector, panel] of links) {
    test(`click on ${selector}`, async () => {
      await clear(page);
      messages.length = 0;
      await page.click(selector);
      await page.waitForTimeout(200);
      const shown = (await panels(page)).map(({ title, src }) => ({ title, src }));
      assert.deepEqual(shown, [{ ...panel, src: origin + panel.src }]);
      assert.deepEqual(await page.evaluate(() => pageRuns), []);
      assert.equal(linesStartingWith(messages, '[FloatingWindow] Link with target="_blank" clicked:').length, 1);
      assert.deepEqual(linesStartingWith(messages, 'Element with onclick found'), []);
    });
  }
});

// With the bootstrap, the page's window.open is the bootstrap's, which asks
// the manager first; without it, the manager's own.
for (const bootstrap of [true, false]) describe(`onclick texts: one call with a quoted page address, or the bare preview, is served; anything else runs as written (${bootstrap ? 'bootstrap and manager' : 'manager alone'})`, () => {
  let context;
  let page;
  let origin;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, '/onclick/admin/user_dashboard.php', { bootstrap }));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  // [onclick text, answer to a confirm() dialog, expected panels {title, src},
  //  page handlers that ran]. The button's text is "操作"; an empty window's
  //  frame has no src.
  const cases = [
    // One call, white space, ";" and "return false" aside: served without the page.
    ["window.open('/admin/one.php', '_blank')", null, [{ title: '操作', src: '{origin}/admin/one.php' }], []],
    ['  window.open("/admin/two.php");  return false;  ', null, [{ title: '操作', src: '{origin}/admin/two.php' }], []],
    ["window.open('/admin/self.php', '_self')", null, [{ title: '操作', src: '{origin}/admin/self.php' }], []],
    // A ";" inside a string is no second statement.
    ["window.open('/admin/q.php?a=1;b=2')", null, [{ title: '操作', src: '{origin}/admin/q.php?a=1;b=2' }], []],
    // A confirm() guard: the page asks, and only a yes opens the address.
    ["if (confirm('删除?')) window.open('/admin/del.php?id=3')", false, [], ['document bubble: action']],
    ["if (confirm('删除?')) window.open('/admin/del.php?id=3')", true,
      [{ title: '操作', src: '{origin}/admin/del.php?id=3' }], ['document bubble: action']],
    // Statements before the call run, and the call opens a floating window.
    ['save(); window.open(draftUrl)', null, [{ title: '操作', src: '{origin}/admin/draft.php' }], ['save', 'document bubble: action']],
    ["pageRuns.push('before'); window.open('/admin/self2.php', '_self')", null,
      [{ title: '操作', src: '{origin}/admin/self2.php' }], ['before', 'document bubble: action']],
    ["window.open('/admin/comma.php'), pageRuns.push('after')", null,
      [{ title: '操作', src: '{origin}/admin/comma.php' }], ['after', 'document bubble: action']],
    // One call whose address only running it tells: the page's handler runs
    // and the click claims what it opens.
    ['window.open(draftUrl)', null, [{ title: '操作', src: '{origin}/admin/draft.php' }], ['document bubble: action']],
    ["window.open(draftUrl, '_blank'); return false;", null,
      [{ title: '操作', src: '{origin}/admin/draft.php' }], ['document bubble: action']],
    ["window.open('/admin/report.php?id=' + 7)", null,
      [{ title: '操作', src: '{origin}/admin/report.php?id=7' }], ['document bubble: action']],
    ["window.open('/admin/it\\'s.php')", null,
      [{ title: '操作', src: "{origin}/admin/it's.php" }], ['document bubble: action']],
    // No address: an empty window, titled after the element.
    ['window.open()', null, [{ title: '操作', src: null }], ['document bubble: action']],
    ["window.open('about:blank', 'print')", null, [{ title: '操作', src: null }], ['document bubble: action']],
    // The bare preview call reads the chosen style without the page; with
    // arguments the page's own function decides what it shows.
    ['openPreviewWindow()', null,
      [{ title: '预览窗口', src: '{origin}/roomuseradmin/user_launcher_preview.php?preview_style=default' }], []],
    ["openPreviewWindow('dark')", null,
      [{ title: '操作', src: '{origin}/roomuseradmin/user_launcher_preview.php?preview_style=dark' }],
      ['preview dark', 'document bubble: action']],
    // A window.open made after the click is over is an ordinary request.
    ["pageRuns.push('later'); setTimeout(function () { window.open('/admin/later.php'); }, 0)", null,
      [{ title: '新窗口', src: '{origin}/admin/later.php' }], ['later', 'document bubble: action']],
  ];
  for (const [onclick, confirmAnswer, expectedPanels, expectedRuns] of cases) {
    test(`${onclick}${confirmAnswer === null ? '' : ` (confirm: ${confirmAnswer})`}`, async () => {
      await clear(page);
      const dialogs = [];
      const onDialog = (dialog) => {
        dialogs.push(dialog.message());
        return confirmAnswer ? dialog.accept() : dialog.dismiss();
      };
      page.on('dialog', onDialog);
      const popups = [];
      const onPopup = (p) => popups.push(p);
      context.on('page', onPopup);
      try {
        await page.evaluate((onclick) => document.getElementById('action').setAttribute('onclick', onclick), onclick);
        await page.click('#action');
        await page.waitForTimeout(200);
      } finally {
        page.off('dialog', onDialog);
        context.off('page', onPopup);
      }
      assert.deepEqual(dialogs, confirmAnswer === null ? [] : ['删除?']);
      const shown = (await panels(page)).map(({ title, src }) => ({ title, src }));
      assert.deepEqual(shown, expectedPanels.map((p) => ({ ...p, src: p.src?.replace('{origin}', origin) ?? null })));
      assert.deepEqual(await page.evaluate(() => pageRuns), expectedRuns);
      assert.equal(page.url(), `${origin}/onclick/admin/user_dashboard.php`);
      assert.equal(popups.length, 0);
    });
  }
});

// Addresses that are no web page: a frame could only show an error page for
// them, while the engine downloads or lets the shell hand them to the
// desktop. The click is left alone and the engine's navigation or download
// is seen.
for (const bootstrap of [true, false]) describe(`addresses that are no web page go to the engine (${bootstrap ? 'bootstrap and manager' : 'manager alone'})`, () => {
  let context;
  let page;
  let origin;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, '/engine/admin/user_dashboard.php', { bootstrap }));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  // [element clicked, what the engine sees ({request} or {download}; "{blob}"
  //  stands for the page's blob address), page handlers that ran]
  const cases = [
    ['#mail-link', { request: 'mailto:someone@example.test' }, ['document bubble: mail-link']],
    ['#tel-link', { request: 'tel:+861012345678' }, ['document bubble: tel-link']],
    ['#blob-link', { request: '{blob}' }, ['document bubble: blob-link']],
    ['#file-link', { download: '{origin}/files/report.csv' }, ['document bubble: file-link']],
    ['#blob-download', { download: '{blob}' }, ['document bubble: blob-download']],
    ['#data-download', { download: 'data:text/plain,hello' }, ['document bubble: data-download']],
    // A quoted address that is no web page is no longer served without the
    // page: the handler runs and its call reaches the engine.
    ['#open-mail', { request: 'mailto:someone@example.test' }, ['document bubble: open-mail']],
    // A click's claim leaves such calls to the engine too.
    ['#open-tel', { request: 'tel:+861012345678' }, ['tel', 'document bubble: open-tel']],
    ['#open-blob', { request: '{blob}' }, ['document bubble: open-blob']],
  ];
  for (const [selector, engine, expectedRuns] of cases) {
    test(`click on ${selector}`, async () => {
      await clear(page);
      const popups = [];
      const onPopup = (p) => popups.push(p);
      context.on('page', onPopup);
      try {
        const blob = await page.evaluate(() => blobUrl);
        const expected = (engine.request ?? engine.download).replace('{blob}', blob).replace('{origin}', origin);
        const seen = engine.request
          ? context.waitForEvent('request', (request) => request.url() === expected)
          : page.waitForEvent('download', (download) => download.url() === expected);
        await page.click(selector);
        await seen;
        assert.deepEqual(await panels(page), []);
        assert.deepEqual(await page.evaluate(() => pageRuns), expectedRuns);
        assert.equal(page.url(), `${origin}/engine/admin/user_dashboard.php`);
      } finally {
        context.off('page', onPopup);
        await Promise.all(popups.map((p) => p.close()));
      }
    });
  }

  test('window.open of such an address returns what the engine returns', async () => {
    await clear(page);
    const popups = [];
    const onPopup = (p) => popups.push(p);
    context.on('page', onPopup);
    try {
      const seen = context.waitForEvent('request', (request) => request.url() === 'mailto:someone@example.test');
      const outcome = await page.evaluate(() => {
        const opened = window.open('mailto:someone@example.test');
        return { isWindow: opened !== null && opened.window === opened, isFrame: opened?.frameElement != null };
      });
      await seen;
      assert.deepEqual(outcome, { isWindow: true, isFrame: false });
      assert.deepEqual(await panels(page), []);
    } finally {
      context.off('page', onPopup);
      await Promise.all(popups.map((p) => p.close()));
    }
  });
});

describe('the preview operation', () => {
  // [fixture, expected style value]
  for (const [fixture, styleValue] of [['checked', '深色 & 圆角/2'], ['unchecked', 'default']]) {
    describe(`with the launcher style ${fixture}`, () => {
      let context;
      let page;
      let messages;
      before(async () => {
        ({ context, page, console: messages } = await openFixture(fixtures, `/${fixture}/admin/user_dashboard.php`));
      });
      after(() => context?.close());

      test('the immediate variant replaces the page function at start', async () => {
        messages.length = 0;
        const result = await page.evaluate(() => openPreviewWindow('ignored', 1));
        assert.equal(result, undefined);
        assert.deepEqual((await panels(page)).map(({ title, src }) => ({ title, src })),
          [{ title: '预览窗口', src: previewUrl(styleValue) }]);
        assert.deepEqual(await page.evaluate(() => pageRuns), []);
        assert.deepEqual(messages.filter((m) => !m.text.startsWith('Failed to load')).map((m) => `${m.type} ${m.text}`), [
          'log openPreviewWindow intercepted',
          `log Creating preview window: ${previewUrl(styleValue)}`,
          `log Creating floating window: ${previewUrl(styleValue)}`,
        ]);
      });

      test('the preview button opens the preview through the click variant', async () => {
        await clear(page);
        messages.length = 0;
        await page.click('#preview');
        assert.deepEqual((await panels(page)).map(({ title, src }) => ({ title, src })),
          [{ title: '预览窗口', src: previewUrl(styleValue) }]);
        assert.deepEqual(await page.evaluate(() => pageRuns), []);
        assert.deepEqual(linesStartingWith(messages, 'openPreviewWindow intercepted'), []);
        assert.deepEqual(linesStartingWith(messages, 'Element with onclick found:').map((m) => m.text),
          ['Element with onclick found: openPreviewWindow()']);
      });
    });
  }

  test('a failing preview writes an error and falls back on the page function', async () => {
    const { context, page, console: messages } = await openFixture(fixtures, '/checked/admin/user_dashboard.php');
    try {
      // A lone surrogate cannot be encoded as a URI component.
      await page.evaluate(() => { document.querySelector('input[name="launcher_style"]:checked').value = '\ud800'; });
      await page.evaluate(() => openPreviewWindow());
      await eventually(() => assert.equal(linesStartingWith(messages, 'Error in openPreviewWindow:', 'error').length, 1));
      assert.match(linesStartingWith(messages, 'Error in openPreviewWindow:')[0].text, /URIError/);
      // The page's own function ran, and its window.open met the bootstrap.
      assert.deepEqual(await page.evaluate(() => pageRuns), ['page preview']);
      assert.deepEqual((await panels(page)).map((p) => p.title), ['新窗口']);
    } finally {
      await context.close();
    }
  });

  describe('defined after the manager started', () => {
    let context;
    let page;
    let messages;
    const source = () => page.evaluate(() =>
      typeof window.openPreviewWindow === 'function' ? Function.prototype.toString.call(window.openPreviewWindow) : null);
    before(async () => {
      ({ context, page, console: messages } = await openFixture(fixtures, '/late/admin/user_dashboard.php', { clock: true }));
    });
    after(() => context?.close());

    test('without a page function the preview button opens nothing and runs nothing', async () => {
      const errors = [];
      page.on('pageerror', (error) => errors.push(error));
      await page.click('#preview');
      assert.deepEqual(await panels(page), []);
      assert.deepEqual(errors, []);
    });

    test('a definition that comes with a DOM change is replaced at once (late binding)', async () => {
      await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = "window.openPreviewWindow = function () { pageRuns.push('late'); window.open('/x.php'); };";
        document.body.appendChild(script);
      });
      assert.match(await source(), /createFloatingWindow/);
      messages.length = 0;
      await page.evaluate(() => openPreviewWindow());
      assert.deepEqual(linesStartingWith(messages, 'openPreviewWindow intercepted').map((m) => m.text),
        ['openPreviewWindow intercepted (late binding)']);
      assert.deepEqual((await panels(page)).map(({ title, src }) => ({ title, src })),
        [{ title: '预览窗口', src: previewUrl('classic') }]);
      assert.deepEqual(await page.evaluate(() => pageRuns), []);
    });

    test('a definition without a DOM change is replaced as soon as the assigning script is done (interval check)', async () => {
      await clear(page);
      const seenBySameScript = await page.evaluate(() => {
        window.openPreviewWindow = function () { pageRuns.push('interval'); window.open('/y.php'); };
        return Function.prototype.toString.call(window.openPreviewWindow);
      });
      assert.match(seenBySameScript, /pageRuns\.push\('interval'\)/);
      const replaced = await source();
      assert.match(replaced, /createFloatingWindow/);
      assert.doesNotMatch(replaced, /window\.open/);
      // Once replaced it stays as it is.
      const identity = await page.evaluateHandle(() => window.openPreviewWindow);
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate((fn) => fn === window.openPreviewWindow, identity), true);

      messages.length = 0;
      await page.evaluate(() => openPreviewWindow());
      assert.deepEqual(linesStartingWith(messages, 'openPreviewWindow intercepted').map((m) => m.text),
        ['openPreviewWindow intercepted (interval check)']);
      assert.deepEqual((await panels(page)).map((p) => p.src), [previewUrl('classic')]);
      assert.deepEqual(await page.evaluate(() => pageRuns), []);
    });

    test('a function that does not name window.open is left to the click variant', async () => {
      await clear(page);
      await page.evaluate(() => {
        window.pageFunction = function () { pageRuns.push('bound'); }.bind(null);
        window.openPreviewWindow = pageFunction;
      });
      await page.clock.runFor(1500);
      assert.equal(await page.evaluate(() => window.openPreviewWindow === pageFunction), true);
      await page.click('#preview');
      assert.match(await source(), /createFloatingWindow/);
      assert.deepEqual((await panels(page)).map((p) => p.title), ['预览窗口']);
      assert.deepEqual(await page.evaluate(() => pageRuns), []);
    });
  });
});

// A tray program waits most of its life: the manager watches for later
// definitions without a timer where the page lets it, and where it cannot (a
// page that declared the function owns a property that cannot be redefined)
// its 500 ms check runs only while the page is shown.
describe('waiting for later definitions', () => {
  async function withCountedIntervals(path) {
    const opened = await openFixture(fixtures, path, { manager: false, clock: true });
    await opened.page.evaluate(() => {
      window.intervalsStarted = 0;
      const setIntervalOfPage = window.setInterval;
      window.setInterval = function (...args) {
        window.intervalsStarted += 1;
        return setIntervalOfPage.apply(this, args);
      };
    });
    await opened.injectManager();
    return opened;
  }
  const replacedSource = (page) => page.evaluate(() => {
    const source = Function.prototype.toString.call(window.openPreviewWindow);
    return /createFloatingWindow/.test(source) && !/window\.open/.test(source);
  });
  const setHidden = (page, hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  const assignLater = (page, marker) => page.evaluate((text) => {
    window.openPreviewWindow = new Function(`pageRuns.push('${text}'); window.open('/w.php');`);
  }, marker);

  test('a page without a declared function: no timer, and an assignment is replaced at once', async () => {
    const { context, page } = await withCountedIntervals('/late/admin/user_dashboard.php');
    try {
      assert.equal(await page.evaluate(() => window.intervalsStarted), 0);
      await setHidden(page, true);
      await assignLater(page, 'hidden');
      assert.equal(await replacedSource(page), true, 'replaced while hidden, with no timer');
      assert.equal(await page.evaluate(() => window.intervalsStarted), 0);
    } finally {
      await context.close();
    }
  });

  test('a page with a declared function: the 500 ms check, paused while hidden', async () => {
    const { context, page, console: messages } = await withCountedIntervals('/declared/admin/user_dashboard.php');
    try {
      assert.equal(await replacedSource(page), true, 'the declared function is replaced at start');
      assert.equal(await page.evaluate(() => window.intervalsStarted), 1);
      await assignLater(page, 'shown');
      await page.clock.runFor(500);
      assert.equal(await replacedSource(page), true, 'replaced within 500 ms while shown');

      await setHidden(page, true);
      await assignLater(page, 'hidden');
      await page.clock.runFor(2000);
      assert.equal(await replacedSource(page), false, 'no check runs while hidden');
      messages.length = 0;
      await setHidden(page, false);
      assert.equal(await replacedSource(page), true, 'checked again when shown');
      assert.deepEqual(linesStartingWith(messages, 'openPreviewWindow intercepted').map((m) => m.text),
        []);
      await page.evaluate(() => openPreviewWindow());
      assert.deepEqual(linesStartingWith(messages, 'openPreviewWindow intercepted').map((m) => m.text),
        ['openPreviewWindow intercepted (interval check)']);
      assert.deepEqual(await page.evaluate(() => pageRuns), []);
    } finally {
      await context.close();
    }
  });
});
