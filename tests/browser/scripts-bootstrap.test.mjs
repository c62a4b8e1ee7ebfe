// The new-window bootstrap in Chromium: which window.open calls become the
// request event, the address each url form resolves to, and the lock.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  BOOTSTRAP,
  DASHBOARD_PATH,
  evaluateScript,
  html,
  linesStartingWith,
  openFixture,
  startFixtures,
} from './fixtures/scripts/support.mjs';

// The page's own window.open is a recorder, so that calls passed on to the
// kept value can be seen with their `this` and arguments; the request event
// is recorded by a listener of the page.
const RECORDING_HEAD = `<script>
  window.passedOn = [];
  window.open = function (url, target, features) {
    passedOn.push({ thisIsWindow: this === window, argumentCount: arguments.length, url, target, features });
    return 'kept-result';
  };
  window.openWasEnumerable = Object.getOwnPropertyDescriptor(window, 'open').enumerable;
  window.requests = [];
  addEventListener('mirevane-open-floating-window', (event) => {
    requests.push({
      url: event.detail.url,
      title: event.detail.title,
      isCustomEvent: event instanceof CustomEvent,
      bubbles: event.bubbles,
      cancelable: event.cancelable,
      detailKeys: Object.keys(event.detail).sort(),
    });
  });
</script>`;

let fixtures;
before(async () => {
  fixtures = await startFixtures({
    [DASHBOARD_PATH]: html({ head: RECORDING_HEAD }),
    '/': html({ head: RECORDING_HEAD }),
    '/plain/admin/user_dashboard.php': html({ body: '<p>web view\'s own window.open</p>' }),
    '/locked/admin/user_dashboard.php': html({
      head: `<script>
        window.pageOpen = function () { return 'page'; };
        Object.defineProperty(window, 'open', { value: pageOpen, writable: false, configurable: false });
      </script>`,
    }),
  });
});
after(() => fixtures?.stop());

const describeArgs = (args) => args.map((a) => (a === undefined ? 'undefined' : JSON.stringify(a))).join(', ');

/** Calls window.open with `args` in the page; reports result, event and pass-on. */
function callOpen(page, args) {
  return page.evaluate((args) => {
    requests.length = 0;
    passedOn.length = 0;
    const result = window.open(...args);
    return { result, requests: requests.slice(), passedOn: passedOn.slice() };
  }, args);
}

describe('bootstrap on the console page', () => {
  let context;
  let page;
  let messages;
  let origin;
  before(async () => {
    ({ context, page, console: messages } = await openFixture(fixtures, DASHBOARD_PATH, { manager: false }));
    origin = fixtures.server.origin;
  });
  after(() => context?.close());

  test('starts with one console line and locks window.open', async () => {
    assert.deepEqual(
      linesStartingWith(messages, '[FloatingWindow] window.open intercepted immediately'),
      [{ type: 'log', text: '[FloatingWindow] window.open intercepted immediately' }],
    );
    const descriptor = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, 'open');
      return {
        own: Object.prototype.hasOwnProperty.call(window, 'open'),
        isFunction: typeof d.value === 'function',
        writable: d.writable,
        configurable: d.configurable,
        enumerableKept: d.enumerable === openWasEnumerable,
        hasGetter: 'get' in d,
      };
    });
    assert.deepEqual(descriptor, {
      own: true, isFunction: true, writable: false, configurable: false, enumerableKept: true, hasGetter: false,
    });
  });

  // [arguments, expected absolute URL] for the page at /admin/user_dashboard.php.
  const intercepted = [
    [['https://example.test/a?b=1#c'], 'https://example.test/a?b=1#c'],
    [['http://example.test/x', '_blank'], 'http://example.test/x'],
    [['/admin/user_dashboard.php', '_blank'], '{origin}/admin/user_dashboard.php'],
    [['page.php', '_new'], '{origin}/admin/page.php'],
    [['?tab=2', null], '{origin}/admin/?tab=2'],
    [['#part', ''], '{origin}/admin/#part'],
    [['//cdn/x', undefined], '{origin}//cdn/x'],
    [['HTTPS://example.test/Up', '_blank'], '{origin}/admin/HTTPS://example.test/Up'],
    [['../up/./x.php', '_blank', 'width=300'], '{origin}/admin/../up/./x.php'],
    // No address, or about:blank: an empty panel for the caller to write into.
    [[], 'about:blank'],
    [[''], 'about:blank'],
    [[null, '_blank'], 'about:blank'],
    [['', '_blank'], 'about:blank'],
    [[undefined, '_new'], 'about:blank'],
    [['about:blank'], 'about:blank'],
    [['about:blank#top', '_blank'], 'about:blank'],
  ];
  for (const [args, expected] of intercepted) {
    test(`intercepts window.open(${describeArgs(args)})`, async () => {
      const outcome = await callOpen(page, args);
      assert.equal(outcome.result, null);
      assert.deepEqual(outcome.passedOn, []);
      assert.deepEqual(outcome.requests, [{
        url: expected.replace('{origin}', origin),
        title: '新窗口',
        isCustomEvent: true,
        bubbles: false,
        cancelable: false,
        detailKeys: ['title', 'url'],
      }]);
    });
  }

  const passedOn = [
    ['/admin/x.php', '_self'],
    ['/admin/x.php', '_parent'],
    ['/admin/x.php', '_top', 'noopener'],
    ['/admin/x.php', 'report'],
    ['/admin/x.php', '_BLANK'],
    ['/admin/x.php', '_New'],
    ['/admin/x.php', ' _blank'],
    // Without an address a named or existing window is only looked up.
    ['', 'report'],
    [undefined, '_self'],
    // Addresses that are no web page are the engine's, whatever the target.
    ['mailto:someone@example.test', '_blank'],
    ['tel:+86-10-1234'],
    ['blob:http://example.test/5b1f0c2e-1d7e-4c5e-9f1a-0c3b2a1d4e5f', '_blank'],
    ['data:text/plain,hello', '_new'],
    ['javascript:void(0)'],
    ['about:srcdoc', '_blank'],
    ['ftp://example.test/file.txt', '_blank'],
  ];
  for (const args of passedOn) {
    test(`passes window.open(${describeArgs(args)}) on to the kept function`, async () => {
      const outcome = await callOpen(page, args);
      assert.equal(outcome.result, 'kept-result');
      assert.deepEqual(outcome.requests, []);
      assert.deepEqual(outcome.passedOn, [{
        thisIsWindow: true,
        argumentCount: 3,
        url: args[0],
        target: args[1],
        features: args[2],
      }]);
    });
  }

  test('writes the called and creating lines, the second only when it intercepts', async () => {
    messages.length = 0;
    await callOpen(page, ['page.php', '_new']);
    await callOpen(page, ['/admin/x.php', '_self']);
    const lines = messages.filter((m) => m.text.startsWith('[FloatingWindow]'));
    assert.deepEqual(lines, [
      { type: 'log', text: '[FloatingWindow] window.open called: page.php _new' },
      { type: 'log', text: `[FloatingWindow] Creating floating window: ${origin}/admin/page.php` },
      { type: 'log', text: '[FloatingWindow] window.open called: /admin/x.php _self' },
    ]);
  });

  test('takes a URL object by its text', async () => {
    const urls = await page.evaluate(() => {
      requests.length = 0;
      window.open(new URL('https://example.test/from-object'));
      return requests.map((r) => r.url);
    });
    assert.deepEqual(urls, ['https://example.test/from-object']);
  });

  test('the event is dispatched synchronously and a failing listener does not reach the caller', async () => {
    const outcome = await page.evaluate(() => {
      let seenBeforeReturn = false;
      const throwing = () => {
        seenBeforeReturn = true;
        throw new Error('listener failure');
      };
      addEventListener('mirevane-open-floating-window', throwing);
      let result;
      let thrown = null;
      try {
        result = window.open('/admin/sync.php');
      } catch (error) {
        thrown = String(error);
      }
      removeEventListener('mirevane-open-floating-window', throwing);
      return { seenBeforeReturn, result, thrown };
    });
    assert.deepEqual(outcome, { seenBeforeReturn: true, result: null, thrown: null });
  });

  test('the lock survives the page reassigning or redefining window.open', async () => {
    const outcome = await page.evaluate(() => {
      const replacement = function () { return 'page replacement'; };
      const attempts = {};
      window.open = replacement; // sloppy code: silently ignored
      attempts.sloppyAssignmentTookEffect = window.open === replacement;
      try {
        (function () { 'use strict'; window.open = replacement; })();
        attempts.strictAssignment = 'no error';
      } catch (error) {
        attempts.strictAssignment = error.constructor.name;
      }
      try {
        Object.defineProperty(window, 'open', { value: replacement });
        attempts.redefinition = 'no error';
      } catch (error) {
        attempts.redefinition = error.constructor.name;
      }
      attempts.deleted = delete window.open;
      requests.length = 0;
      attempts.nextCallResult = window.open('after.php');
      attempts.nextCallRequests = requests.map((r) => r.url);
      return attempts;
    });
    assert.deepEqual(outcome, {
      sloppyAssignmentTookEffect: false,
      strictAssignment: 'TypeError',
      redefinition: 'TypeError',
      deleted: false,
      nextCallResult: null,
      nextCallRequests: [`${origin}/admin/after.php`],
    });
  });

  test('without the manager an intercepted call shows nothing and opens no window', async () => {
    const popups = [];
    context.on('page', (p) => popups.push(p));
    const outcome = await page.evaluate(() => ({
      result: window.open('https://example.test/nothing', '_blank'),
      overlays: document.querySelectorAll('[class^="mirevane-floating-window"]').length,
    }));
    await page.waitForTimeout(200);
    assert.deepEqual(outcome, { result: null, overlays: 0 });
    assert.equal(popups.length, 0);
  });
});

test('on a page at the root path a bare file name resolves to the origin and "/"', async () => {
  const { context, page } = await openFixture(fixtures, '/', { manager: false });
  try {
    const outcome = await callOpen(page, ['page.php', '_blank']);
    assert.deepEqual(outcome.requests.map((r) => r.url), [`${fixtures.server.origin}/page.php`]);
  } finally {
    await context.close();
  }
});

test('calls that are not intercepted reach the web view\'s own window.open', async () => {
  const { context, page } = await openFixture(fixtures, '/plain/admin/user_dashboard.php', { manager: false });
  try {
    const popupPromise = context.waitForEvent('page');
    const opened = await page.evaluate(() => {
      const popup = window.open('/plain/admin/popup.php', 'named-window');
      return popup !== null && popup !== undefined;
    });
    assert.equal(opened, true);
    await popupPromise;
    await Promise.all([
      page.waitForURL(`${fixtures.server.origin}/plain/admin/other.php`),
      page.evaluate(() => { window.open('other.php', '_self'); }),
    ]);
  } finally {
    await context.close();
  }
});

test('a page that already locked window.open keeps it, and the start stops before its line', async () => {
  const { context, page, console: messages } = await openFixture(
    fixtures, '/locked/admin/user_dashboard.php', { bootstrap: false, manager: false });
  try {
    const exception = await evaluateScript(page, BOOTSTRAP);
    assert.match(exception?.exception?.className ?? '', /TypeError/);
    assert.equal(await page.evaluate(() => window.open === pageOpen && window.open('x.php')), 'page');
    assert.deepEqual(linesStartingWith(messages, '[FloatingWindow]'), []);
  } finally {
    await context.close();
  }
});
