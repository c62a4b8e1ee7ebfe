// The floating window manager's panels in Chromium: the stylesheet, opening
// through the request event and window.open, stacking, closing, dragging,
// frame titles, and the manager meeting the bootstrap's lock.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import {
  BOOTSTRAP,
  DASHBOARD_PATH,
  documentListenerCounts,
  evaluateScript,
  html,
  linesStartingWith,
  managerFor,
  openFixture,
  panels,
  startFixtures,
} from './fixtures/scripts/support.mjs';

const PAGE_BODY = `<main style="height: 3000px"><h1>控制台</h1></main>
<script>
  window.bodyClicks = 0;
  document.body.addEventListener('click', () => { bodyClicks += 1; });
  window.requestFloating = (detail) => dispatchEvent(new CustomEvent('mirevane-open-floating-window', { detail }));
</script>`;

let fixtures;
before(async () => {
  fixtures = await startFixtures({
    [DASHBOARD_PATH]: html({ title: '控制台', body: PAGE_BODY }),
    '/admin/frame-a.php': html({ title: '页面 A', body: '<a id="next" href="frame-b.php">next</a>' }),
    '/admin/frame-b.php': html({ title: '页面 B', body: '<p>b</p>' }),
    '/admin/untitled.php': html({ title: '', body: '<p>no title</p>' }),
    '/dialog/admin/user_dashboard.php': html({
      title: '控制台',
      body: `<a id="before" href="#top">顶部</a>
<button id="opener" onclick="window.open('/admin/frame-a.php')">打开页面 A</button>
<a id="after" href="#bottom">底部</a>${PAGE_BODY}`,
    }),
    // The manager alone, in front of a recording window.open.
    '/solo/admin/user_dashboard.php': html({
      head: `<script>
        window.passedOn = [];
        window.open = function (url, target, features) {
          passedOn.push({ thisIsWindow: this === window, url, target, features });
          return 'kept-result';
        };
      </script>`,
      body: PAGE_BODY,
    }),
    // window.open as a locked accessor: defining it fails, assigning works.
    '/accessor/admin/user_dashboard.php': html({
      head: `<script>
        let current = function () { return 'page'; };
        Object.defineProperty(window, 'open', {
          get() { return current; },
          set(value) { current = value; },
          configurable: false,
        });
      </script>`,
      body: PAGE_BODY,
    }),
  });
});
after(() => fixtures?.stop());

/** Takes every floating window out of the page at once, as a clean start for a test. */
function clear(page) {
  return page.evaluate(() =>
    document.querySelectorAll('.mirevane-floating-window-overlay').forEach((overlay) => overlay.remove()));
}

/** Waits until the panels and overlays have finished their opening animations. */
function settled(page) {
  return page.waitForFunction(() =>
    Array.from(document.querySelectorAll('.mirevane-floating-window-overlay, .mirevane-floating-window'))
      .every((node) => node.getAnimations().length === 0));
}

function panelRect(page, index = 0) {
  return page.evaluate((index) => {
    const rect = document.querySelectorAll('.mirevane-floating-window')[index].getBoundingClientRect();
    return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  }, index);
}

describe('the manager after the bootstrap (the program\'s order)', () => {
  let context;
  let page;
  let messages;
  let origin;
  before(async () => {
    ({ context, page, console: messages } = await openFixture(fixtures, DASHBOARD_PATH));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  test('starts with its lines and one warning about the locked window.open', async () => {
    const own = messages.filter((m) =>
      /^(Setting up|Floating window interceptor|\[FloatingWindow\] Failed)/.test(m.text));
    assert.equal(own.length, 3);
    assert.deepEqual(own[0], { type: 'log', text: 'Setting up floating window interceptor...' });
    assert.equal(own[1].type, 'warning');
    assert.match(own[1].text, /^\[FloatingWindow\] Failed to redefine window\.open: TypeError/);
    assert.deepEqual(own[2], { type: 'log', text: 'Floating window interceptor setup complete' });
  });

  test('window.open still opens a floating window, through the request event', async () => {
    messages.length = 0;
    const outcome = await page.evaluate(() => {
      const result = window.open('/admin/frame-a.php', '_blank');
      return {
        resultIsFrameWindow: result === document.querySelector('.mirevane-floating-window-iframe').contentWindow,
        overlaysOnReturn: document.querySelectorAll('.mirevane-floating-window-overlay').length,
      };
    });
    assert.deepEqual(outcome, { resultIsFrameWindow: true, overlaysOnReturn: 1 });
    const url = `${origin}/admin/frame-a.php`;
    assert.deepEqual(messages.map((m) => `${m.type} ${m.text}`), [
      'log [FloatingWindow] window.open called: /admin/frame-a.php _blank',
      `log [FloatingWindow] Creating floating window: ${url}`,
      `log [FloatingWindow] Event received: ${url}`,
      `log Creating floating window: ${url}`,
    ]);
    assert.equal((await panels(page))[0].src, url);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
  });

  test('installs the panel stylesheet with its exact rules and keyframes', async () => {
    // Written from the panel's design; both sheets are parsed by the engine
    // and compared rule by rule in its own serialisation.
    const expected = `
      .mirevane-floating-window-overlay { position: fixed; top: 0; right: 0; bottom: 0; left: 0;
        background: rgba(0, 0, 0, 0.5); backdrop-filter: blur(4px); z-index: 999999; display: flex;
        align-items: center; justify-content: center; animation: fadeIn 0.2s ease; }
      .mirevane-floating-window { position: relative; width: 90%; max-width: 1200px; height: 85%;
        max-height: 800px; min-width: 600px; min-height: 400px; background: #ffffff; border-radius: 12px;
        box-shadow: 0 20px 60px rgba(0, 0, 0, 0.4); display: flex; flex-direction: column;
        overflow: hidden; animation: slideUp 0.3s ease; }
      .mirevane-floating-window-header { padding: 12px 16px;
        background: linear-gradient(135deg, #0f172a 0%, #1e293b 50%, #020617 100%); color: #e5e7eb;
        display: flex; align-items: center; justify-content: space-between;
        border-bottom: 1px solid rgba(148, 163, 184, 0.2); flex-shrink: 0; cursor: move; user-select: none; }
      .mirevane-floating-window-title { font-size: 14px; font-weight: 600; flex: 1; overflow: hidden;
        text-overflow: ellipsis; white-space: nowrap; }
      .mirevane-floating-window-close { width: 28px; height: 28px; border: none;
        background: rgba(239, 68, 68, 0.2); color: #fecaca; border-radius: 6px; cursor: pointer;
        font-size: 18px; line-height: 1; display: flex; align-items: center; justify-content: center;
        transition: all 0.2s; margin-left: 12px; flex-shrink: 0; }
      .mirevane-floating-window-close:hover { background: rgba(239, 68, 68, 0.4); color: #fee2e2; }
      .mirevane-floating-window-body { flex: 1; overflow: hidden; position: relative; }
      .mirevane-floating-window-iframe { width: 100%; height: 100%; border: none; display: block; }
      .mirevane-floating-window-loading { position: absolute; top: 50%; left: 50%;
        transform: translate(-50%, -50%); text-align: center; color: #9ca3af; }
      .mirevane-floating-window-spinner { border: 3px solid rgba(75, 85, 99, 0.3);
        border-top: 3px solid #3b82f6; border-radius: 50%; width: 40px; height: 40px;
        animation: spin 1s linear infinite; margin: 0 auto 16px; }
      @keyframes fadeIn { from { opacity: 0; } to { opacity: 1; } }
      @keyframes slideUp { from { transform: translateY(20px); opacity: 0; } to { transform: translateY(0); opacity: 1; } }
      @keyframes spin { 0% { transform: rotate(0deg); } 100% { transform: rotate(360deg); } }
      @keyframes fadeOut { from { opacity: 1; } to { opacity: 0; } }`;
    const comparison = await page.evaluate((expected) => {
      const installed = Array.from(document.head.querySelectorAll('style')).at(-1);
      const isLastInHead = document.head.lastElementChild === installed;
      const reference = new CSSStyleSheet();
      reference.replaceSync(expected);
      const texts = (rules) => Array.from(rules, (rule) => rule.cssText);
      return { isLastInHead, installed: texts(installed.sheet.cssRules), expected: texts(reference.cssRules) };
    }, expected);
    assert.equal(comparison.isLastInHead, true);
    assert.deepEqual(comparison.installed, comparison.expected);
  });

  test('builds the floating window with its parts, texts and frame attributes', async () => {
    await page.evaluate(() => requestFloating({ url: '/admin/untitled.php', title: '用户列表' }));
    const structure = await page.evaluate(() => {
      const overlay = document.body.lastElementChild;
      const describe = (node) => ({
        tag: node.tagName.toLowerCase(),
        class: node.getAttribute('class'),
        text: node.children.length === 0 ? node.textContent : undefined,
        children: Array.from(node.children, describe),
      });
      const frame = overlay.querySelector('iframe');
      const close = overlay.querySelector('button');
      return {
        tree: describe(overlay),
        frameAttributes: Object.fromEntries(Array.from(frame.attributes, (a) => [a.name, a.value])),
        closeTooltip: close.getAttribute('title'),
      };
    });
    const node = (tag, cls, children = [], text) => ({ tag, class: cls, text, children });
    assert.deepEqual(structure.tree,
      node('div', 'mirevane-floating-window-overlay', [
        node('div', 'mirevane-floating-window', [
          node('div', 'mirevane-floating-window-header', [
            node('div', 'mirevane-floating-window-title', [], '用户列表'),
            node('button', 'mirevane-floating-window-close', [], '\u00d7'),
          ]),
          node('div', 'mirevane-floating-window-body', [
            node('div', 'mirevane-floating-window-loading', [
              node('div', 'mirevane-floating-window-spinner', [], ''),
              node('div', null, [], '正在加载...'),
            ]),
            node('iframe', 'mirevane-floating-window-iframe', [], ''),
          ]),
        ]),
        // Tab's last stop in the overlay: it sends the focus back into the panel.
        node('div', 'mirevane-floating-window-focus-guard', [], ''),
      ]));
    assert.deepEqual(structure.frameAttributes, {
      class: 'mirevane-floating-window-iframe',
      src: '/admin/untitled.php',
      allow: 'camera; microphone; geolocation; payment; encrypted-media; autoplay',
    });
    assert.equal(structure.closeTooltip, '关闭');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
  });

  // [detail, expected panels as {title, src}]
  const requests = [
    [{ url: 'relative.php', title: '报表' }, [{ title: '报表', src: 'relative.php' }]],
    [{ url: 'https://example.test/x', title: '' }, [{ title: '新窗口', src: 'https://example.test/x' }]],
    [{ url: '/admin/a.php' }, [{ title: '新窗口', src: '/admin/a.php' }]],
    [null, []],
    [{ title: 'no address' }, []],
    [{ url: '', title: 'empty address' }, []],
  ];
  for (const [detail, expected] of requests) {
    test(`request event ${JSON.stringify(detail)}`, async () => {
      await page.evaluate((detail) => requestFloating(detail), detail);
      const shown = (await panels(page)).map(({ title, src }) => ({ title, src }));
      assert.deepEqual(shown, expected);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
    });
  }

  test('a frame takes the title of a same-origin page, also after navigating, never of another origin', async () => {
    await clear(page);
    const cross = `${fixtures.crossOrigin}/admin/frame-a.php`;
    await page.evaluate((cross) => {
      requestFloating({ url: cross, title: '外部页面' });
      requestFloating({ url: '/admin/untitled.php', title: '无标题' });
      requestFloating({ url: '/admin/frame-a.php', title: '打开中' });
    }, cross);
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.mirevane-floating-window-loading'))
        .every((loading) => loading.style.display === 'none'));
    assert.deepEqual((await panels(page)).map((p) => [p.title, p.loadingHidden]), [
      ['外部页面', true],
      ['无标题', true],
      ['页面 A', true],
    ]);
    await page.frameLocator('.mirevane-floating-window-iframe >> nth=2').locator('#next').click();
    await page.waitForFunction(() =>
      document.querySelectorAll('.mirevane-floating-window-title')[2].textContent === '页面 B');
  });

  test('dragging the title bar moves the panel exactly with the pointer until release', async () => {
    await clear(page);
    await page.evaluate(() => requestFloating({ url: '/admin/frame-b.php', title: '拖动' }));
    await settled(page);
    const start = await panelRect(page);
    const grab = { x: start.left + 200, y: start.top + 20 };
    await page.mouse.move(grab.x, grab.y);
    await page.mouse.down();
    for (const [dx, dy] of [[1, 0], [37, -12], [150, 80], [-300, -200]]) {
      await page.mouse.move(grab.x + dx, grab.y + dy);
      const now = await panelRect(page);
      assert.deepEqual(
        [now.left, now.top, now.width, now.height],
        [start.left + dx, start.top + dy, start.width, start.height],
        `after moving by ${dx}, ${dy}`,
      );
    }
    // Out of the viewport: there are no bounds.
    await page.mouse.move(5, 5);
    assert.equal((await panelRect(page)).left, start.left + 5 - grab.x);
    await page.mouse.up();
    const released = await panelRect(page);
    await page.mouse.move(600, 600);
    assert.deepEqual(await panelRect(page), released);
    assert.equal(await page.evaluate(() => getSelection().toString()), '');
  });

  test('pressing on the close button and moving drags the panel too', async () => {
    await clear(page);
    await page.evaluate(() => requestFloating({ url: '/admin/frame-b.php', title: '拖动' }));
    await settled(page);
    const start = await panelRect(page);
    const box = await page.locator('.mirevane-floating-window-close').boundingBox();
    const grab = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.move(grab.x, grab.y);
    await page.mouse.down();
    await page.mouse.move(grab.x - 120, grab.y + 40, { steps: 4 });
    await page.mouse.up();
    const moved = await panelRect(page);
    assert.deepEqual([moved.left, moved.top], [start.left - 120, start.top + 40]);
  });

  test('a drag whose release this document never saw ends at the next move without a pressed button', async () => {
    await clear(page);
    await page.evaluate(() => requestFloating({ url: '/admin/frame-b.php', title: '拖动' }));
    await settled(page);
    const start = await panelRect(page);
    const moved = await page.evaluate(({ left, top }) => {
      const header = document.querySelector('.mirevane-floating-window-header');
      const at = (type, x, y, buttons) =>
        new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, buttons });
      header.dispatchEvent(at('mousedown', left + 50, top + 10, 1));
      // The button goes up over the frame: only moves without buttons arrive.
      document.dispatchEvent(at('mousemove', left + 250, top + 210, 0));
      const rect = document.querySelector('.mirevane-floating-window').getBoundingClientRect();
      return { left: rect.left, top: rect.top };
    }, start);
    assert.deepEqual(moved, { left: start.left, top: start.top });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
  });
});

describe('stacking and closing, on the page\'s timers', () => {
  let context;
  let page;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, DASHBOARD_PATH, { clock: true }));
  });
  after(() => context?.close());

  async function openTwo() {
    await clear(page);
    await page.evaluate(() => {
      requestFloating({ url: '/admin/untitled.php', title: '第一' });
      requestFloating({ url: '/admin/untitled.php', title: '第二' });
    });
  }
  const titlesInDocument = () => page.evaluate(() =>
    Array.from(document.querySelectorAll('.mirevane-floating-window-title'), (t) => t.textContent));

  test('two requests stack, the later on top; one Escape closes both, removed after 200 ms', async () => {
    await openTwo();
    const stacking = await page.evaluate(() => {
      const overlays = document.querySelectorAll('.mirevane-floating-window-overlay');
      return {
        lastTwoInBody: document.body.lastElementChild === overlays[1] &&
          overlays[1].previousElementSibling === overlays[0],
        topAtCorner: document.elementFromPoint(3, 3) === overlays[1],
        zIndex: Array.from(overlays, (o) => getComputedStyle(o).zIndex),
      };
    });
    assert.deepEqual(stacking, { lastTwoInBody: true, topAtCorner: true, zIndex: ['999999', '999999'] });

    await page.keyboard.press('Escape');
    const animations = await page.evaluate(() => {
      const reference = document.createElement('div');
      reference.style.animation = 'fadeOut 0.2s ease';
      return Array.from(document.querySelectorAll('.mirevane-floating-window-overlay'),
        (o) => o.style.animation === reference.style.animation);
    });
    assert.deepEqual(animations, [true, true]);
    await page.clock.runFor(199);
    assert.deepEqual(await titlesInDocument(), ['第一', '第二']);
    await page.clock.runFor(1);
    assert.deepEqual(await titlesInDocument(), []);
  });

  test('a click on the dimmed area closes only the top window; clicks inside a panel close nothing', async () => {
    await openTwo();
    await page.mouse.click(3, 3);
    await page.clock.runFor(200);
    assert.deepEqual(await titlesInDocument(), ['第一']);

    const rect = await panelRect(page);
    await page.mouse.click(rect.left + rect.width / 2, rect.top + 10); // title bar
    await page.mouse.click(rect.left + rect.width / 2, rect.top + rect.height / 2); // frame
    await page.evaluate(() => document.querySelector('.mirevane-floating-window-body').click());
    await page.clock.runFor(200);
    assert.deepEqual(await titlesInDocument(), ['第一']);

    await page.mouse.click(3, 3);
    await page.clock.runFor(200);
    assert.deepEqual(await titlesInDocument(), []);
  });

  test('the close button closes its window and its click goes no further', async () => {
    await openTwo();
    const bodyClicksBefore = await page.evaluate(() => bodyClicks);
    await page.locator('.mirevane-floating-window-close').nth(1).click();
    assert.equal(await page.evaluate(() => bodyClicks), bodyClicksBefore);
    await page.clock.runFor(200);
    assert.deepEqual(await titlesInDocument(), ['第一']);
  });

  test('asking again while a window fades out removes it once, without errors', async () => {
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await clear(page);
    await page.evaluate(() => requestFloating({ url: '/admin/untitled.php', title: '一次' }));
    const close = page.locator('.mirevane-floating-window-close');
    await close.click();
    await page.clock.runFor(100);
    await close.click();
    await page.clock.runFor(100);
    assert.deepEqual(await titlesInDocument(), []);
    await page.clock.runFor(200);
    assert.deepEqual(errors, []);
  });

});

test('a closed window takes its document listeners (move, release, Escape) with it', async () => {
  const { context, page } = await openFixture(fixtures, DASHBOARD_PATH, { clock: true });
  try {
    const types = ['mousemove', 'mouseup', 'keydown'];
    const counts = () => documentListenerCounts(page, types);
    const baseline = await counts();
    const plus = (n) => Object.fromEntries(types.map((t) => [t, baseline[t] + n]));
    const titles = () => page.evaluate(() =>
      Array.from(document.querySelectorAll('.mirevane-floating-window-title'), (t) => t.textContent));

    await page.evaluate(() => {
      for (const title of ['一', '二', '三', '四']) requestFloating({ url: '/admin/untitled.php', title });
    });
    assert.deepEqual(await counts(), plus(4));

    await page.locator('.mirevane-floating-window-close').nth(3).click(); // close button
    assert.deepEqual(await counts(), plus(3));
    await page.clock.runFor(200);
    await page.mouse.click(3, 3); // dimmed area of the top remaining window
    assert.deepEqual(await counts(), plus(2));
    await page.clock.runFor(200);
    // Taken out by the page itself: its listeners go at the next event.
    await page.evaluate(() => document.querySelectorAll('.mirevane-floating-window-overlay')[1].remove());
    await page.mouse.move(10, 10);
    assert.deepEqual(await counts(), plus(1));
    await page.keyboard.press('Escape');
    assert.deepEqual(await counts(), plus(0));
    await page.clock.runFor(200);
    assert.deepEqual(await titles(), []);
  } finally {
    await context.close();
  }
});

test('in a viewport smaller than the minimum the panel keeps its size, centred', async () => {
  const { context, page } = await openFixture(fixtures, DASHBOARD_PATH, { viewport: { width: 500, height: 300 } });
  try {
    await page.evaluate(() => requestFloating({ url: '/admin/frame-a.php', title: '小' }));
    await settled(page);
    assert.deepEqual(await panelRect(page), { left: -50, top: -50, width: 600, height: 400 });
  } finally {
    await context.close();
  }
});

describe('the manager without the bootstrap', () => {
  let context;
  let page;
  let messages;
  let origin;
  before(async () => {
    ({ context, page, console: messages } = await openFixture(
      fixtures, '/solo/admin/user_dashboard.php', { bootstrap: false }));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  test('defines its own locked window.open, silently', async () => {
    assert.deepEqual(linesStartingWith(messages, '[FloatingWindow] Failed'), []);
    const descriptor = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, 'open');
      return { writable: d.writable, configurable: d.configurable, isPageFunction: d.value.toString().includes('passedOn') };
    });
    assert.deepEqual(descriptor, { writable: false, configurable: false, isPageFunction: false });
  });

  // [arguments, expected panel address or null when passed on]; an empty
  // panel's frame has no src attribute.
  const calls = [
    [['help.php', '_blank', 'width=400'], '{origin}/solo/admin/help.php'],
    [['/admin/x.php'], '{origin}/admin/x.php'],
    [['https://example.test/y', '_new'], 'https://example.test/y'],
    [['//cdn/z', null], '{origin}//cdn/z'],
    [['', '_blank'], 'about:blank'],
    [[undefined, '_blank'], 'about:blank'],
    [['about:blank'], 'about:blank'],
    [['mailto:someone@example.test', '_blank'], null],
    [['', '_self'], null],
    [['/admin/x.php', '_self'], null],
    [['/admin/x.php', '_Blank'], null],
    [['/admin/x.php', 'named', 'width=1'], null],
  ];
  for (const [args, expected] of calls) {
    // Frames of earlier cases may still report their 404 answers.
    const own = () => messages.filter((m) => !m.text.startsWith('Failed to load resource'));
    test(`window.open(${args.map((a) => (a === undefined ? 'undefined' : JSON.stringify(a))).join(', ')})`, async () => {
      messages.length = 0;
      const outcome = await page.evaluate((args) => {
        passedOn.length = 0;
        document.querySelectorAll('.mirevane-floating-window-overlay').forEach((o) => o.remove());
        const result = window.open(...args);
        const frameElements = Array.from(document.querySelectorAll('.mirevane-floating-window-iframe'));
        const frames = frameElements.map((f) => f.getAttribute('src'));
        const titles = Array.from(document.querySelectorAll('.mirevane-floating-window-title'), (t) => t.textContent);
        return {
          result: frameElements.length === 1 && result === frameElements[0].contentWindow ? 'frame window' : result,
          frames, titles, passedOn: passedOn.slice(),
        };
      }, args);
      const shown = (v) => (v === undefined ? 'undefined' : v === null ? 'null' : v);
      const lines = own();
      assert.equal(lines[0].text, `[FloatingWindow] window.open called: ${args.slice(0, 3).concat(Array(3).fill(undefined)).slice(0, 3).map(shown).join(' ')}`);
      if (expected === null) {
        assert.deepEqual(outcome, {
          result: 'kept-result', frames: [], titles: [],
          passedOn: [{ thisIsWindow: true, url: args[0], target: args[1], features: args[2] }],
        });
        assert.equal(lines.length, 1);
      } else {
        const url = expected.replace('{origin}', origin);
        const src = url === 'about:blank' ? null : url;
        assert.deepEqual(outcome, { result: 'frame window', frames: [src], titles: ['新窗口'], passedOn: [] });
        assert.deepEqual(lines.slice(1).map((m) => m.text), [
          `[FloatingWindow] Creating floating window: ${url}`,
          `Creating floating window: ${url}`,
        ]);
      }
    });
  }

  test('an address that is not text is logged as an error and used as it is', async () => {
    messages.length = 0;
    const frames = await page.evaluate(() => {
      document.querySelectorAll('.mirevane-floating-window-overlay').forEach((o) => o.remove());
      window.open(new URL('https://example.test/object'));
      return Array.from(document.querySelectorAll('.mirevane-floating-window-iframe'), (f) => f.src);
    });
    assert.deepEqual(frames, ['https://example.test/object']);
    const errors = linesStartingWith(messages, 'Error resolving URL:', 'error');
    assert.equal(errors.length, 1);
  });
});

// The console writes print and export views into the window it opened, or
// sends that window elsewhere: window.open returns the panel's frame window,
// as a pop-up's would be.
for (const bootstrap of [true, false]) describe(`window.open returns a usable window (${bootstrap ? 'bootstrap and manager' : 'manager alone'})`, () => {
  let context;
  let page;
  let origin;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, DASHBOARD_PATH, { bootstrap }));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  const frameState = () => page.evaluate(() => Array.from(document.querySelectorAll('.mirevane-floating-window-overlay'), (overlay) => {
    const frame = overlay.querySelector('iframe');
    return {
      title: overlay.querySelector('.mirevane-floating-window-title').textContent,
      src: frame.getAttribute('src'),
      text: frame.contentDocument?.body?.textContent ?? null,
      loadingHidden: overlay.querySelector('.mirevane-floating-window-loading').style.display === 'none',
    };
  }));

  // [what the page runs; it leaves the window in window.opened]. The button
  // is "打印" and its click claims the window.
  const writers = [
    'window.opened = window.open()',
    "window.opened = window.open('')",
    "window.opened = window.open('about:blank', '_blank')",
    "document.getElementById('printer').click()",
  ];
  for (const opener of writers) {
    test(`written into after ${opener}: an empty panel shows the text and takes its title`, async () => {
      await clear(page);
      await page.evaluate((opener) => {
        document.getElementById('printer')?.remove();
        const button = document.createElement('button');
        button.id = 'printer';
        button.textContent = '打印';
        button.setAttribute('onclick', "window.opened = window.open('', 'print-view')");
        document.body.appendChild(button);
        window.opened = null;
        new Function(opener)();
        const frame = document.querySelector('.mirevane-floating-window-iframe');
        if (!frame || window.opened !== frame.contentWindow) throw new Error('not the frame window');
        window.opened.document.write('<title>打印预览</title><p>第 1 页</p>');
        window.opened.document.close();
      }, opener);
      await page.waitForFunction(() =>
        document.querySelector('.mirevane-floating-window-title').textContent === '打印预览');
      assert.deepEqual(await frameState(), [{ title: '打印预览', src: null, text: '第 1 页', loadingHidden: true }]);
    });
  }

  // [address opened, address then assigned to the window's location]
  const navigations = [
    ['/admin/frame-a.php', '/admin/frame-b.php'],
    ['', '/admin/frame-b.php'],
    ['{cross}/admin/frame-a.php', '{cross}/admin/frame-b.php'],
  ];
  for (const [from, to] of navigations) {
    test(`window.open(${JSON.stringify(from)}).location = ${JSON.stringify(to)} loads in the panel`, async () => {
      await clear(page);
      const fill = (address) => address.replace('{cross}', fixtures.crossOrigin);
      const target = fill(to).startsWith('/') ? origin + fill(to) : fill(to);
      const isFrameWindow = await page.evaluate((from) => {
        window.opened = window.open(from);
        return window.opened === document.querySelector('.mirevane-floating-window-iframe').contentWindow;
      }, fill(from));
      assert.equal(isFrameWindow, true);
      // Sent on once its first page is in, as the console does after a look.
      await page.waitForFunction(() =>
        document.querySelector('.mirevane-floating-window-loading').style.display === 'none');
      const arrived = page.waitForEvent('framenavigated', (frame) => frame.url() === target);
      await page.evaluate((to) => { window.opened.location = to; }, fill(to));
      const frame = await arrived;
      assert.equal(await frame.locator('p').textContent(), 'b');
      assert.equal(frame.parentFrame(), page.mainFrame());
      assert.equal((await panels(page)).length, 1);
    });
  }

  test('of a page of another origin the caller gets only what the engine allows', async () => {
    await clear(page);
    const cross = `${fixtures.crossOrigin}/admin/frame-a.php`;
    const loaded = page.waitForEvent('framenavigated', (frame) => frame.url() === cross);
    await page.evaluate((cross) => { window.opened = window.open(cross); }, cross);
    await loaded;
    await page.waitForFunction(() =>
      document.querySelector('.mirevane-floating-window-loading').style.display === 'none');
    const access = await page.evaluate(() => {
      try {
        return { document: String(window.opened.document), closed: window.opened.closed };
      } catch (error) {
        return { error: error.name, closed: window.opened.closed };
      }
    });
    assert.deepEqual(access, { error: 'SecurityError', closed: false });
  });
});

test('where window.open cannot be redefined but accepts assignment, the fallback serves', async () => {
  const { context, page, console: messages } = await openFixture(
    fixtures, '/accessor/admin/user_dashboard.php', { bootstrap: false });
  try {
    const warnings = linesStartingWith(messages, '[FloatingWindow] Failed to redefine window.open:', 'warning');
    assert.equal(warnings.length, 1);
    messages.length = 0;
    const outcome = await page.evaluate(() => {
      const result = window.open('report.php', '_blank', 'width=1');
      const frames = Array.from(document.querySelectorAll('.mirevane-floating-window-iframe'));
      return {
        resultIsFrameWindow: result === frames[0].contentWindow,
        passedOn: window.open('x.php', '_self'),
        frames: frames.map((f) => f.getAttribute('src')),
      };
    });
    const url = `${fixtures.server.origin}/accessor/admin/report.php`;
    assert.deepEqual(outcome, { resultIsFrameWindow: true, passedOn: 'page', frames: [url] });
    assert.deepEqual(messages.filter((m) => !m.text.startsWith('Failed to load')).map((m) => m.text), [
      '[FloatingWindow] window.open (fallback): report.php _blank',
      `Creating floating window: ${url}`,
      '[FloatingWindow] window.open (fallback): x.php _self',
    ]);
  } finally {
    await context.close();
  }
});

test('a second evaluation of either script changes nothing and writes nothing', async () => {
  const { context, page, console: messages, injectManager } = await openFixture(fixtures, DASHBOARD_PATH);
  try {
    const snapshot = () => page.evaluate(() => ({
      open: Object.getOwnPropertyDescriptor(window, 'open').value.toString(),
      styles: document.querySelectorAll('style').length,
      html: document.documentElement.outerHTML,
    }));
    const before = await snapshot();
    const listenersBefore = await documentListenerCounts(page, ['click', 'keydown', 'focusin']);
    const linesBefore = messages.length;
    assert.equal(await evaluateScript(page, BOOTSTRAP), null);
    assert.equal(await injectManager(), null);
    await page.waitForTimeout(600); // one more round of the interval check
    assert.deepEqual(await snapshot(), before);
    assert.deepEqual(await documentListenerCounts(page, ['click', 'keydown', 'focusin']), listenersBefore);
    assert.deepEqual(messages.slice(linesBefore), []);

    // One request, one floating window, one set of lines.
    await page.evaluate(() => window.open('/admin/frame-a.php'));
    assert.equal((await panels(page)).length, 1);
    assert.equal(linesStartingWith(messages, 'Creating floating window:').length, 1);
  } finally {
    await context.close();
  }
});

describe('frames get powerful features only from the service and the app origin', () => {
  let context;
  let page;
  let origin;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, DASHBOARD_PATH));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  const FEATURES = 'camera; microphone; geolocation; payment; encrypted-media; autoplay';
  // [address the frame is opened at, whether it gets the allow list]; the
  // fixture page stands for a page of the service.
  const cases = [
    ['{origin}/admin/frame-a.php', true],
    ['/admin/frame-a.php', true],
    ['frame-a.php', true],
    ['{origin}', true],
    ['mirevane://localhost/index.html', true],
    ['{cross}/admin/frame-a.php', false],
    ['https://example.test/user-content', false],
    ['{origin}.evil.test/admin/frame-a.php', false],
    ['{origin}@evil.test/admin/frame-a.php', false],
    ['mirevane://localhost.evil.test/index.html', false],
    ['about:blank', false],
    ['http://[bad', false],
  ];
  for (const [address, allowed] of cases) {
    test(`${address} → ${allowed ? 'allow list' : 'no allow list'}`, async () => {
      await clear(page);
      const url = address.replace('{origin}', origin).replace('{cross}', fixtures.crossOrigin);
      const allow = await page.evaluate((url) => {
        requestFloating({ url, title: 'x' });
        return document.querySelector('.mirevane-floating-window-iframe').getAttribute('allow');
      }, url);
      assert.equal(allow, allowed ? FEATURES : null);
    });
  }

  test('the Windows build\'s app origin is written in the same way', async () => {
    const other = await fixtures.browser.newContext();
    try {
      const windowsPage = await other.newPage();
      await windowsPage.goto(origin + DASHBOARD_PATH);
      await evaluateScript(windowsPage, managerFor(origin, 'http://mirevane.localhost'));
      const allows = await windowsPage.evaluate(() => ['http://mirevane.localhost/index.html', 'mirevane://localhost/index.html']
        .map((url) => {
          requestFloating({ url });
          return Array.from(document.querySelectorAll('.mirevane-floating-window-iframe')).at(-1).getAttribute('allow');
        }));
      assert.deepEqual(allows, [FEATURES, null]);
    } finally {
      await other.close();
    }
  });
});

describe('the floating window is a modal dialog for the keyboard and assistive technology', () => {
  let context;
  let page;
  before(async () => {
    ({ context, page } = await openFixture(fixtures, '/dialog/admin/user_dashboard.php'));
  });
  after(() => context?.close());

  const active = () => page.evaluate(() => {
    const element = document.activeElement;
    return element.tagName === 'IFRAME' ? 'IFRAME' : element.id || element.getAttribute('class') || element.tagName;
  });

  async function closeAll() {
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
  }

  // Each test starts with no window open, whatever the one before left.
  beforeEach(() => clear(page));

  test('role, modality, label and the close button\'s name', async () => {
    await page.focus('#opener');
    await page.keyboard.press('Enter');
    try {
      // Named by its title: the element's text, then the frame page's title.
      const dialog = page.getByRole('dialog', { name: /^(打开页面 A|页面 A)$/ });
      assert.equal(await dialog.count(), 1);
      assert.equal(await dialog.getAttribute('aria-modal'), 'true');
      assert.equal(await dialog.getByRole('button', { name: '关闭' }).count(), 1);
      await page.waitForFunction(() => document.querySelector('.mirevane-floating-window-title').textContent === '页面 A');
      assert.equal(await page.getByRole('dialog', { name: '页面 A' }).count(), 1);
    } finally {
      await closeAll();
    }
  });

  test('focus moves into the panel on opening and back to the opener on closing', async () => {
    await page.focus('#opener');
    await page.keyboard.press('Enter');
    assert.equal(await active(), 'mirevane-floating-window');
    await closeAll();
    assert.equal(await active(), 'opener');

    // The close button, by keyboard.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await active(), 'mirevane-floating-window-close');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.mirevane-floating-window-overlay'));
    assert.equal(await active(), 'opener');
  });

  test('Tab and Shift+Tab stay within the panel, through its frame\'s page', async () => {
    await page.focus('#opener');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.mirevane-floating-window-title').textContent === '页面 A');
    const frame = page.frameLocator('.mirevane-floating-window-iframe');
    const frameActive = () => frame.locator(':focus').evaluateAll((nodes) => nodes.map((n) => n.id));
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      const top = await active();
      seen.push(top === 'IFRAME' ? `frame:${(await frameActive()).join(',')}` : top);
    }
    // Panel → close button → the frame's link → back to the close button, round and round.
    const cycle = seen.slice(seen.indexOf('mirevane-floating-window-close'));
    assert.ok(cycle.length >= 4, seen.join(' '));
    assert.ok(seen.every((stop) => stop === 'mirevane-floating-window-close' || stop.startsWith('frame:')), seen.join(' '));
    assert.ok(seen.includes('frame:next'), seen.join(' '));

    // Backwards from the close button: round to the frame, never out to the page.
    await page.locator('.mirevane-floating-window-close').focus();
    const back = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Shift+Tab');
      back.push(await active());
    }
    assert.ok(back.every((stop) => stop === 'mirevane-floating-window-close' || stop === 'IFRAME'), back.join(' '));
    assert.ok(back.includes('IFRAME') && back.includes('mirevane-floating-window-close'), back.join(' '));
    // Escape pressed in the frame's page belongs to that page.
    await page.locator('.mirevane-floating-window-close').focus();
    await closeAll();
  });

  test('with two windows, focus stays in the top one; closing it returns to the one below, Escape to the opener', async () => {
    await page.focus('#opener');
    await page.keyboard.press('Enter');
    await page.evaluate(() => requestFloating({ url: '/admin/frame-b.php', title: '第二个' }));
    const panelsFocus = () => page.evaluate(() => {
      const all = Array.from(document.querySelectorAll('.mirevane-floating-window'));
      return all.findIndex((panel) => panel.contains(document.activeElement));
    });
    assert.equal(await panelsFocus(), 1);
    // A page script focusing something behind the dialogs is sent back.
    await page.evaluate(() => document.getElementById('opener').focus());
    assert.equal(await panelsFocus(), 1);
    await page.locator('.mirevane-floating-window-close').nth(1).click();
    assert.equal(await panelsFocus(), 0);
    await page.evaluate(() => requestFloating({ url: '/admin/frame-b.php', title: '第三个' }));
    await closeAll();
    assert.equal(await active(), 'opener');
  });
});
