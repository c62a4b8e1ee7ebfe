// Runs in the main window's documents once they are parsed: evaluated once
// 1.5 s after start, and installed again in every top-level document of the
// service origin. Shows the pages that the current page asks to open in a new
// browsing window as floating windows: an overlay over the page holding a
// panel (a modal dialog) with a title bar and an iframe. Requests arrive
// through the bootstrap's request event, this script's own window.open
// replacement, clicks on links with target "_blank", clicks on elements whose
// onclick text opens a window, and the page function openPreviewWindow.
// Everything here is private to this one function.
(function () {
  // One installation per document: the start-up evaluation may reach a
  // document that has already been given the script.
  var INSTALLED = Symbol.for('mirevane.floating-window-manager');
  if (Object.prototype.hasOwnProperty.call(window, INSTALLED)) {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  var REQUEST_EVENT = 'mirevane-open-floating-window';
  // Written after a floating window has opened, with its frame's window: the
  // bootstrap's window.open hands that to its caller.
  var OPENED_EVENT = 'mirevane-floating-window-opened';
  var EMPTY_PAGE = 'about:blank';
  var DEFAULT_TITLE = '新窗口';
  var PREVIEW_TITLE = '预览窗口';
  var PREVIEW_PATH = '/roomuseradmin/user_launcher_preview.php?preview_style=';
  var CLOSE_DELAY_MS = 200;
  var PREVIEW_CHECK_INTERVAL_MS = 500;
  var CLOSE_LABEL = '关闭';

  // Powerful features go only to frames of the service and of the program's
  // own pages; the shell writes both origins in when it hands out this text.
  var FRAME_PERMISSIONS = 'camera; microphone; geolocation; payment; encrypted-media; autoplay';
  var TRUSTED_ORIGINS = ['__MIREVANE_SERVICE_ORIGIN__', '__MIREVANE_APP_ORIGIN__'];

  // Variants of the preview operation and the line each writes when called.
  var PREVIEW_IMMEDIATE = 'immediate';
  var PREVIEW_LATE_BINDING = 'late binding';
  var PREVIEW_INTERVAL_CHECK = 'interval check';
  var PREVIEW_CLICK = 'click';
  var PREVIEW_LINES = {
    'immediate': 'openPreviewWindow intercepted',
    'late binding': 'openPreviewWindow intercepted (late binding)',
    'interval check': 'openPreviewWindow intercepted (interval check)'
  };

  var STYLESHEET = [
    '.mirevane-floating-window-overlay {',
    '  position: fixed;',
    '  top: 0;',
    '  right: 0;',
    '  bottom: 0;',
    '  left: 0;',
    '  background: rgba(0, 0, 0, 0.5);',
    '  -webkit-backdrop-filter: blur(4px);',
    '  backdrop-filter: blur(4px);',
    '  z-index: 999999;',
    '  display: flex;',
    '  align-items: center;',
    '  justify-content: center;',
    '  animation: fadeIn 0.2s ease;',
    '}',
    '.mirevane-floating-window {',
    '  position: relative;',
    '  width: 90%;',
    '  max-width: 1200px;',
    '  height: 85%;',
    '  max-height: 800px;',
    '  min-width: 600px;',
    '  min-height: 400px;',
    '  background: #ffffff;',
    '  border-radius: 12px;',
    '  box-shadow: 0 20px 60px rgba(0, 0, 0, 0.4);',
    '  display: flex;',
    '  flex-direction: column;',
    '  overflow: hidden;',
    '  animation: slideUp 0.3s ease;',
    '}',
    '.mirevane-floating-window-header {',
    '  padding: 12px 16px;',
    '  background: linear-gradient(135deg, #0f172a 0%, #1e293b 50%, #020617 100%);',
    '  color: #e5e7eb;',
    '  display: flex;',
    '  align-items: center;',
    '  justify-content: space-between;',
    '  border-bottom: 1px solid rgba(148, 163, 184, 0.2);',
    '  flex-shrink: 0;',
    '  cursor: move;',
    '  user-select: none;',
    '}',
    '.mirevane-floating-window-title {',
    '  font-size: 14px;',
    '  font-weight: 600;',
    '  flex: 1;',
    '  overflow: hidden;',
    '  text-overflow: ellipsis;',
    '  white-space: nowrap;',
    '}',
    '.mirevane-floating-window-close {',
    '  width: 28px;',
    '  height: 28px;',
    '  border: none;',
    '  background: rgba(239, 68, 68, 0.2);',
    '  color: #fecaca;',
    '  border-radius: 6px;',
    '  cursor: pointer;',
    '  font-size: 18px;',
    '  line-height: 1;',
    '  display: flex;',
    '  align-items: center;',
    '  justify-content: center;',
    '  transition: all 0.2s;',
    '  margin-left: 12px;',
    '  flex-shrink: 0;',
    '}',
    '.mirevane-floating-window-close:hover {',
    '  background: rgba(239, 68, 68, 0.4);',
    '  color: #fee2e2;',
    '}',
    '.mirevane-floating-window-body {',
    '  flex: 1;',
    '  overflow: hidden;',
    '  position: relative;',
    '}',
    '.mirevane-floating-window-iframe {',
    '  width: 100%;',
    '  height: 100%;',
    '  border: none;',
    '  display: block;',
    '}',
    '.mirevane-floating-window-loading {',
    '  position: absolute;',
    '  top: 50%;',
    '  left: 50%;',
    '  transform: translate(-50%, -50%);',
    '  text-align: center;',
    '  color: #9ca3af;',
    '}',
    '.mirevane-floating-window-spinner {',
    '  border: 3px solid rgba(75, 85, 99, 0.3);',
    '  border-top: 3px solid #3b82f6;',
    '  border-radius: 50%;',
    '  width: 40px;',
    '  height: 40px;',
    '  animation: spin 1s linear infinite;',
    '  margin: 0 auto 16px;',
    '}',
    '@keyframes fadeIn {',
    '  from { opacity: 0; }',
    '  to { opacity: 1; }',
    '}',
    '@keyframes slideUp {',
    '  from { transform: translateY(20px); opacity: 0; }',
    '  to { transform: translateY(0); opacity: 1; }',
    '}',
    '@keyframes spin {',
    '  0% { transform: rotate(0deg); }',
    '  100% { transform: rotate(360deg); }',
    '}',
    '@keyframes fadeOut {',
    '  from { opacity: 1; }',
    '  to { opacity: 0; }',
    '}'
  ].join('\n');

  console.log('Setting up floating window interceptor...');

  var style = document.createElement('style');
  style.textContent = STYLESHEET;
  (document.head || document.documentElement).appendChild(style);

  // Overlays of the open floating windows, oldest first.
  var floatingWindows = [];
  // Per overlay: takes its document-level listeners away again.
  var detachers = new WeakMap();
  // Per overlay: where the keyboard focus was when it opened.
  var focusBefore = new WeakMap();
  // Overlays fading out: no longer part of the dialog stack.
  var closingOverlays = new WeakSet();
  var titleIds = 0;

  // ---------------------------------------------------------------------
  // Floating windows

  function element(tag, className, text) {
    var node = document.createElement(tag);
    node.className = className;
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  function isTrustedAddress(url) {
    var href;
    try {
      href = new URL(String(url), document.baseURI).href;
    } catch (ignored) {
      return false;
    }
    // The serialized address starts with its origin and a slash; a prefix
    // test on the origin alone would also take "https://service.evil.test".
    return TRUSTED_ORIGINS.some(function (origin) {
      return href.indexOf(origin + '/') === 0;
    });
  }

  // What a request for a new window is asking to show. Web pages become
  // floating windows, and so do the program's own pages, served under a
  // scheme of their own (that of the page the scripts run in). No address at
  // all, or about:blank, asks for an empty window that the opener writes
  // into. Any other scheme (mailto:, tel:, blob:, data:, javascript:, ...) is
  // the engine's: it downloads, or the shell passes the address on to the
  // desktop, where a frame would only show an error page. An address that
  // does not parse stays a floating window, whose frame shows the engine's
  // error, as before.
  var ADDRESS_PAGE = 'page';
  var ADDRESS_EMPTY = 'empty';
  var ADDRESS_ENGINE = 'engine';

  function addressKind(url) {
    if (url === undefined || url === null || url === '') {
      return ADDRESS_EMPTY;
    }
    var parsed;
    try {
      parsed = new URL(String(url), document.baseURI);
    } catch (ignored) {
      return ADDRESS_PAGE;
    }
    var scheme = parsed.protocol;
    if (scheme === 'about:') {
      return parsed.pathname === 'blank' ? ADDRESS_EMPTY : ADDRESS_ENGINE;
    }
    if (scheme === 'http:' || scheme === 'https:' || scheme === window.location.protocol) {
      return ADDRESS_PAGE;
    }
    return ADDRESS_ENGINE;
  }

  // The frame's address for a request that is not the engine's.
  function panelAddress(url) {
    return addressKind(url) === ADDRESS_EMPTY ? EMPTY_PAGE : resolveUrl(url);
  }

  // Returns the panel's frame, in the document, so that its window exists.
  function createFloatingWindow(url, title) {
    console.log('Creating floating window:', url);
    // An empty window gets a frame without an address: its first document
    // stays, and what the opener writes into it is not replaced by a later
    // load of about:blank.
    var empty = addressKind(url) === ADDRESS_EMPTY;

    var overlay = element('div', 'mirevane-floating-window-overlay');
    var panel = element('div', 'mirevane-floating-window');
    var header = element('div', 'mirevane-floating-window-header');
    var titleText = element('div', 'mirevane-floating-window-title', title || DEFAULT_TITLE);
    var closeButton = element('button', 'mirevane-floating-window-close', '\u00d7');
    closeButton.title = CLOSE_LABEL;
    closeButton.setAttribute('aria-label', CLOSE_LABEL);
    var body = element('div', 'mirevane-floating-window-body');
    var loading = element('div', 'mirevane-floating-window-loading');
    loading.appendChild(element('div', 'mirevane-floating-window-spinner'));
    var loadingText = document.createElement('div');
    loadingText.textContent = '正在加载...';
    loading.appendChild(loadingText);
    var frame = element('iframe', 'mirevane-floating-window-iframe');
    if (empty) {
      loading.style.display = 'none';
    } else {
      frame.setAttribute('src', url);
    }
    if (isTrustedAddress(url)) {
      frame.setAttribute('allow', FRAME_PERMISSIONS);
    }

    titleText.id = 'mirevane-floating-window-title-' + (++titleIds);
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-modal', 'true');
    panel.setAttribute('aria-labelledby', titleText.id);
    // Focusable by script only: it takes the focus on opening, Tab goes on
    // to the close button.
    panel.tabIndex = -1;

    header.appendChild(titleText);
    header.appendChild(closeButton);
    body.appendChild(loading);
    body.appendChild(frame);
    panel.appendChild(header);
    panel.appendChild(body);
    overlay.appendChild(panel);
    overlay.appendChild(focusGuard());

    // Behaviours go on before the overlay enters the document, so that even a
    // frame whose load completes during insertion is seen.
    attachFrameLoad(frame, loading, titleText);
    closeButton.addEventListener('click', function (event) {
      event.stopPropagation();
      closeFloatingWindow(overlay);
    });
    overlay.addEventListener('click', function (event) {
      if (event.target === overlay) {
        closeFloatingWindow(overlay);
      }
    });
    attachDocumentListeners(overlay, panel, header, frame);

    focusBefore.set(overlay, document.activeElement);
    (document.body || document.documentElement).appendChild(overlay);
    floatingWindows.push(overlay);
    panel.focus({ preventScroll: true });
    window.dispatchEvent(new CustomEvent(OPENED_EVENT, { detail: { window: frame.contentWindow } }));
    return frame;
  }

  // The last stop of Tab in the overlay, after the frame's page: reaching it
  // sends the focus round to the close button (see the focus trap below).
  // Without it the focus would leave the page from the end of the frame.
  function focusGuard() {
    var guard = element('div', 'mirevane-floating-window-focus-guard');
    guard.tabIndex = 0;
    guard.style.cssText = 'position: absolute; width: 1px; height: 1px; overflow: hidden; ' +
      'opacity: 0; pointer-events: none;';
    return guard;
  }

  function attachFrameLoad(frame, loading, titleText) {
    frame.addEventListener('load', function () {
      loading.style.display = 'none';
      try {
        // null for a page of another origin: the opening title stays.
        var frameDocument = frame.contentDocument;
        if (frameDocument && frameDocument.title) {
          titleText.textContent = frameDocument.title;
        }
      } catch (ignored) {
        // An unreadable frame keeps the opening title.
      }
    });
  }

  // Dragging by the title bar and closing by Escape listen on the whole
  // document; the listeners live exactly as long as the window is open.
  function attachDocumentListeners(overlay, panel, header, frame) {
    var dragging = false;
    var pointerStartX = 0;
    var pointerStartY = 0;
    var panelStartLeft = 0;
    var panelStartTop = 0;

    // While a drag lasts the frame lets the pointer through: a quick move
    // would otherwise carry the pointer over the frame's page, whose events
    // this document never sees, and the panel would stop following.
    function startDrag() {
      dragging = true;
      frame.style.pointerEvents = 'none';
    }

    function endDrag() {
      dragging = false;
      frame.style.pointerEvents = '';
    }

    header.addEventListener('mousedown', function (event) {
      startDrag();
      pointerStartX = event.clientX;
      pointerStartY = event.clientY;
      var rect = panel.getBoundingClientRect();
      panelStartLeft = rect.left;
      panelStartTop = rect.top;
      // No text selection, no focus change.
      event.preventDefault();
    });

    // The page may take an overlay out of the document itself; its
    // listeners then go at the next event they see.
    function removedByPage() {
      if (overlay.isConnected) {
        return false;
      }
      detach();
      forget(overlay);
      return true;
    }

    function onMouseMove(event) {
      if (removedByPage() || !dragging) {
        return;
      }
      // The release happened where this document could not see it (outside
      // the window, say): a move without a pressed button ends the drag.
      if (event.buttons === 0) {
        endDrag();
        return;
      }
      // The overlay covers the viewport from its top-left corner, so absolute
      // offsets against it are viewport coordinates. Left and top on the
      // panel's own relative position would only shift it from its centred
      // place and make it jump away from the pointer.
      panel.style.position = 'absolute';
      panel.style.left = panelStartLeft + (event.clientX - pointerStartX) + 'px';
      panel.style.top = panelStartTop + (event.clientY - pointerStartY) + 'px';
      panel.style.transform = 'none';
      panel.style.margin = '0';
    }

    function onMouseUp() {
      if (!removedByPage() && dragging) {
        endDrag();
      }
    }

    function onKeyDown(event) {
      if (removedByPage() || event.key !== 'Escape') {
        return;
      }
      closeFloatingWindow(overlay);
    }

    function detach() {
      endDrag();
      document.removeEventListener('mousemove', onMouseMove);
      document.removeEventListener('mouseup', onMouseUp);
      document.removeEventListener('keydown', onKeyDown);
    }

    document.addEventListener('mousemove', onMouseMove);
    document.addEventListener('mouseup', onMouseUp);
    document.addEventListener('keydown', onKeyDown);
    detachers.set(overlay, detach);
  }

  function closeFloatingWindow(overlay) {
    var detach = detachers.get(overlay);
    if (detach) {
      detach();
    }
    var wasOpen = !closingOverlays.has(overlay);
    closingOverlays.add(overlay);
    if (wasOpen) {
      returnFocus(overlay);
    }
    overlay.style.animation = 'fadeOut 0.2s ease';
    setTimeout(function () {
      if (overlay.parentNode) {
        overlay.parentNode.removeChild(overlay);
      }
      forget(overlay);
    }, CLOSE_DELAY_MS);
  }

  function forget(overlay) {
    var index = floatingWindows.indexOf(overlay);
    if (index !== -1) {
      floatingWindows.splice(index, 1);
    }
  }

  // ---------------------------------------------------------------------
  // Keyboard focus: the top floating window is a modal dialog

  function topOverlay() {
    for (var i = floatingWindows.length - 1; i >= 0; i--) {
      var overlay = floatingWindows[i];
      if (overlay.isConnected && !closingOverlays.has(overlay)) {
        return overlay;
      }
    }
    return null;
  }

  function panelOf(overlay) {
    return overlay.querySelector('.mirevane-floating-window');
  }

  // Back to where the focus was when the window opened. That place may lie
  // in a window that is closing too (one Escape closes them all): then to
  // where the focus was before that one opened.
  function returnFocus(overlay) {
    var active = document.activeElement;
    var focusIsHere = !active || active === document.body || overlay.contains(active);
    var top = topOverlay();
    if (top) {
      if (focusIsHere || !top.contains(active)) {
        panelOf(top).focus({ preventScroll: true });
      }
      return;
    }
    if (!focusIsHere) {
      return;
    }
    var target = focusBefore.get(overlay);
    for (var guard = 0; target && guard <= floatingWindows.length; guard++) {
      var holder = owningOverlay(target);
      if (!holder) {
        break;
      }
      target = focusBefore.get(holder);
    }
    if (target && target.isConnected && typeof target.focus === 'function' && target !== document.body) {
      target.focus({ preventScroll: true });
    } else if (active && overlay.contains(active)) {
      active.blur();
    }
  }

  function owningOverlay(node) {
    for (var i = 0; i < floatingWindows.length; i++) {
      if (floatingWindows[i].contains(node)) {
        return floatingWindows[i];
      }
    }
    return null;
  }

  // Tab stays in the top panel. Going forwards, the focus leaves the panel
  // from the end of its frame's page, whose keys this document never sees,
  // for the overlay's guard: it comes back to the close button. Going
  // backwards it would leave from the panel or its close button: it goes
  // round to the frame. Focus that lands anywhere else outside the panel
  // (a page script, a lower window) is brought back too.
  document.addEventListener('keydown', function (event) {
    var top = topOverlay();
    if (!top || event.key !== 'Tab' || !event.shiftKey) {
      return;
    }
    var panel = panelOf(top);
    var active = document.activeElement;
    if (active === panel || active === panel.querySelector('.mirevane-floating-window-close')) {
      event.preventDefault();
      panel.querySelector('.mirevane-floating-window-iframe').focus({ preventScroll: true });
    }
  }, true);

  document.addEventListener('focusin', function (event) {
    var top = topOverlay();
    if (!top || panelOf(top).contains(event.target)) {
      return;
    }
    top.querySelector('.mirevane-floating-window-close').focus({ preventScroll: true });
  }, true);

  // Text rules only: the web engine normalises the result when it loads it.
  function resolveUrl(url) {
    if (!url) {
      return null;
    }
    try {
      if (typeof url !== 'string') {
        throw new TypeError('the address is not text: ' + Object.prototype.toString.call(url));
      }
      var location = window.location;
      if (url.indexOf('http://') === 0 || url.indexOf('https://') === 0) {
        return url;
      }
      if (url.charAt(0) === '/') {
        return location.origin + url;
      }
      var path = location.pathname;
      return location.origin + path.substring(0, path.lastIndexOf('/') + 1) + url;
    } catch (error) {
      console.error('Error resolving URL:', error);
      return url;
    }
  }

  window.addEventListener(REQUEST_EVENT, function (event) {
    var detail = event.detail;
    if (!detail || typeof detail !== 'object') {
      return;
    }
    var url = detail.url;
    console.log('[FloatingWindow] Event received:', url);
    // An empty frame would only show a blank panel.
    if (url === undefined || url === null || url === '') {
      return;
    }
    createFloatingWindow(url, detail.title || DEFAULT_TITLE);
  });

  // ---------------------------------------------------------------------
  // window.open

  var keptOpen = window.open;

  // Only requests for a fresh window become floating windows; named targets
  // and "_self"/"_parent"/"_top" keep their usual meaning.
  function isNewWindowTarget(target) {
    return target === undefined || target === null || target === '' ||
      target === '_blank' || target === '_new';
  }

  // "_self", "_parent" and "_top" name windows that exist already: without an
  // address such a call opens nothing, even during a click.
  function namesExistingWindow(target) {
    return target === '_self' || target === '_parent' || target === '_top';
  }

  // While an element's own click handler runs (see the onclick layer), every
  // window.open it makes opens a floating window titled after the element,
  // whatever its target: the click was meant to show a page, and "_self"
  // would otherwise take the console away. Addresses that are the engine's
  // stay the engine's.
  var clickClaim = null;

  function claimClick(handlerElement) {
    var claim = { title: titleFrom(handlerElement, PREVIEW_TITLE) };
    clickClaim = claim;
    // The click's dispatch is one task; its handlers have all run by then.
    setTimeout(function () {
      if (clickClaim === claim) {
        clickClaim = null;
      }
    }, 0);
  }

  // The claimed call's floating window frame, or null when there is no claim
  // or the call is not one to claim.
  function openForClick(url, target) {
    if (!clickClaim) {
      return null;
    }
    var kind = addressKind(url);
    if (kind === ADDRESS_ENGINE || (kind === ADDRESS_EMPTY && namesExistingWindow(target))) {
      return null;
    }
    return createFloatingWindow(panelAddress(url), clickClaim.title);
  }

  // The bootstrap's locked window.open asks here first; the frame's window
  // reaches it through the opened event.
  window.addEventListener('mirevane-window-open', function (event) {
    var detail = event.detail;
    if (!event.cancelable || !detail || typeof detail !== 'object') {
      return;
    }
    if (openForClick(detail.url, detail.target)) {
      event.preventDefault();
    }
  });

  // A floating window's frame window goes back to the caller, as a pop-up's
  // window would: the console writes print and export views into it, or
  // sends it elsewhere. Of a page of another origin the caller gets only
  // what the engine lets it have of any such window.
  function open(url, target, features) {
    console.log('[FloatingWindow] window.open called:', url, target, features);
    var claimed = openForClick(url, target);
    if (claimed) {
      return claimed.contentWindow;
    }
    if (!isNewWindowTarget(target) || addressKind(url) === ADDRESS_ENGINE) {
      return keptOpen.call(this, url, target, features);
    }
    var absoluteUrl = panelAddress(url);
    console.log('[FloatingWindow] Creating floating window:', absoluteUrl);
    return createFloatingWindow(absoluteUrl, DEFAULT_TITLE).contentWindow;
  }

  function fallbackOpen(url, target, features) {
    console.log('[FloatingWindow] window.open (fallback):', url, target);
    var claimed = openForClick(url, target);
    if (claimed) {
      return claimed.contentWindow;
    }
    if (!isNewWindowTarget(target) || addressKind(url) === ADDRESS_ENGINE) {
      return keptOpen.call(this, url, target, features);
    }
    return createFloatingWindow(panelAddress(url), DEFAULT_TITLE).contentWindow;
  }

  try {
    Object.defineProperty(window, 'open', {
      value: open,
      writable: false,
      configurable: false
    });
  } catch (error) {
    // Normally the bootstrap's locked replacement: its request events reach
    // the listener above, so nothing is lost. The assignment below is a
    // no-op on a read-only property (this script is not strict).
    console.warn('[FloatingWindow] Failed to redefine window.open:', error);
    window.open = fallbackOpen;
  }

  // ---------------------------------------------------------------------
  // Links with target "_blank"

  function hrefOf(link) {
    var href = link.href;
    if (typeof href === 'string') {
      return href;
    }
    // An SVG link gives an animated string holding the address as written.
    try {
      return href && href.baseVal ? new URL(href.baseVal, document.baseURI).href : '';
    } catch (ignored) {
      return '';
    }
  }

  // A link to download, or to an address that is the engine's (javascript:
  // included), is left to the engine.
  function isServedLink(link, href) {
    return href !== '' && !link.hasAttribute('download') && addressKind(href) !== ADDRESS_ENGINE;
  }

  function hasExactBlankTarget(link) {
    return link.target === '_blank' || link.getAttribute('target') === '_blank';
  }

  function elementOf(target) {
    return target instanceof Element ? target : null;
  }

  function findLink(start) {
    var link = start.closest('a[target="_blank"]');
    if (link) {
      return link;
    }
    var anchor = start.closest('a');
    return anchor && hasExactBlankTarget(anchor) ? anchor : null;
  }

  function titleFrom(node, fallback) {
    var text = (node.textContent || '').trim();
    return text || fallback;
  }

  // Link layer 1 (document, capture phase): runs before everything the page
  // has below the document, and before the onclick layer.
  document.addEventListener('click', function (event) {
    var start = elementOf(event.target);
    var link = start && findLink(start);
    if (!link) {
      return;
    }
    var href = hrefOf(link);
    if (!isServedLink(link, href)) {
      return;
    }
    console.log('[FloatingWindow] Link with target="_blank" clicked:', href, link);
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    createFloatingWindow(panelAddress(href), titleFrom(link, DEFAULT_TITLE));
  }, true);

  // Reports links that arrive after the start; their clicks are served by the
  // layer above like any other.
  var linkObserver = new MutationObserver(function (mutations) {
    mutations.forEach(function (mutation) {
      Array.prototype.forEach.call(mutation.addedNodes, reportNewLinks);
    });
  });

  function reportNewLinks(node) {
    if (node.nodeType !== Node.ELEMENT_NODE) {
      return;
    }
    Array.prototype.forEach.call(node.querySelectorAll('a[target="_blank"]'), function (link) {
      var href = hrefOf(link);
      if (isServedLink(link, href)) {
        console.log('[FloatingWindow] New link detected:', href);
      }
    });
    if (node instanceof HTMLAnchorElement && hasExactBlankTarget(node) && isServedLink(node, node.href)) {
      console.log('[FloatingWindow] New link node detected:', node.href);
    }
  }

  var linkObserverOptions = { childList: true, subtree: true };
  if (document.body) {
    linkObserver.observe(document.body, linkObserverOptions);
  } else {
    // One observer for both targets, so a change below both is reported once.
    linkObserver.observe(document.documentElement, linkObserverOptions);
    document.addEventListener('DOMContentLoaded', function () {
      if (document.body) {
        linkObserver.observe(document.body, linkObserverOptions);
      }
    });
  }

  // ---------------------------------------------------------------------
  // Elements whose onclick text opens a window

  // A first argument that is a quoted string and nothing more; escapes are
  // left to the page.
  var LITERAL_FIRST_ARGUMENT = /^\s*(?:'([^'\\]*)'|"([^"\\]*)")\s*(?:,|$)/;
  var NO_ARGUMENTS = /^\s*$/;
  var SINGLE_CALL_START = /^\s*(window\.open|openPreviewWindow)\(/;
  var SINGLE_CALL_END = /^\s*;?\s*(?:return\s+false\s*;?\s*)?$/;

  // The onclick text as one call of window.open or openPreviewWindow and
  // nothing else (white space, a ";" and a "return false" aside): the called
  // name and the text of its arguments, or null for anything more (a
  // confirm() guard, statements before the call), which is the page's to run.
  function singleCall(text) {
    var start = SINGLE_CALL_START.exec(text);
    if (!start) {
      return null;
    }
    var end = endOfArguments(text, start[0].length);
    if (end === -1 || !SINGLE_CALL_END.test(text.slice(end))) {
      return null;
    }
    return { name: start[1], argumentText: text.slice(start[0].length, end - 1) };
  }

  // The page address a window.open call names as a quoted string, or null
  // when only running the call tells (a variable, a concatenation), or when
  // the address is not a page's.
  function literalPageAddress(argumentText) {
    var literal = LITERAL_FIRST_ARGUMENT.exec(argumentText);
    if (!literal) {
      return null;
    }
    var address = literal[1] !== undefined ? literal[1] : literal[2];
    return addressKind(address) === ADDRESS_PAGE ? address : null;
  }

  // The index just after the ")" that closes an argument list opened before
  // `from`, or -1 when the list does not close or holds a statement. Strings
  // are skipped whole; a template with substitutions ends in -1, which only
  // means that the page's handler runs.
  function endOfArguments(text, from) {
    var depth = 1;
    var quote = '';
    for (var i = from; i < text.length; i++) {
      var c = text.charAt(i);
      if (quote) {
        if (c === '\\') {
          i++;
        } else if (c === quote) {
          quote = '';
        }
      } else if (c === '"' || c === "'" || c === '`') {
        quote = c;
      } else if (c === '(' || c === '[' || c === '{') {
        depth++;
      } else if (c === ')' || c === ']' || c === '}') {
        depth--;
        if (depth === 0) {
          return c === ')' ? i + 1 : -1;
        }
      } else if (c === ';') {
        return -1;
      }
    }
    return -1;
  }

  document.addEventListener('click', function (event) {
    var start = elementOf(event.target);
    var handlerElement = start && start.closest('button, [onclick], a');
    if (!handlerElement) {
      return;
    }
    var onclickText = handlerElement.getAttribute('onclick') || '';
    if (onclickText) {
      console.log('Element with onclick found:', onclickText);
      if (onclickText.indexOf('window.open') !== -1 || onclickText.indexOf('openPreviewWindow') !== -1) {
        // Served here without the page only when the text alone says what
        // to show: one window.open of a quoted page address, or the bare
        // preview call. Any other click runs the page's handler, and the
        // windows it opens meanwhile are claimed; a click consumed with
        // nothing to show would be a dead button.
        var call = singleCall(onclickText);
        var address = call && call.name === 'window.open' ? literalPageAddress(call.argumentText) : null;
        var barePreview = call !== null && call.name === 'openPreviewWindow' && NO_ARGUMENTS.test(call.argumentText);
        if (address === null && !barePreview) {
          claimClick(handlerElement);
          return;
        }
        event.preventDefault();
        event.stopPropagation();
        if (address !== null) {
          createFloatingWindow(resolveUrl(address), titleFrom(handlerElement, PREVIEW_TITLE));
        } else if (typeof window.openPreviewWindow === 'function') {
          var preview = previewOperation(PREVIEW_CLICK, window.openPreviewWindow);
          window.openPreviewWindow = preview;
          preview();
        }
        // Without a page function the page's handler would only fail.
        return;
      }
    }
    if (handlerElement.onclick && (handlerElement.textContent || '').indexOf('预览') !== -1) {
      console.log('Preview button clicked:', handlerElement.textContent.trim());
    }
  }, true);

  // ---------------------------------------------------------------------
  // The page function openPreviewWindow

  // The returned function's source is what the late-definition observer and
  // the interval check look at: it names createFloatingWindow and must never
  // contain the text of the page's open call, or it would be replaced again.
  function previewOperation(variant, previous) {
    return function () {
      // Called bare, the console's preview shows the launcher style chosen
      // on the page. A call with arguments, made by a click's own handler,
      // carries a choice of its own that only the page's function knows how
      // to read: that function runs, and what it opens is the click's.
      if (clickClaim && arguments.length > 0 && typeof previous === 'function') {
        return previous.apply(this, arguments);
      }
      if (PREVIEW_LINES[variant]) {
        console.log(PREVIEW_LINES[variant]);
      }
      try {
        var checked = document.querySelector('input[name="launcher_style"]:checked');
        var styleValue = checked ? checked.value : 'default';
        var previewUrl = resolveUrl(PREVIEW_PATH + encodeURIComponent(styleValue));
        if (variant === PREVIEW_IMMEDIATE) {
          console.log('Creating preview window:', previewUrl);
        }
        createFloatingWindow(previewUrl, PREVIEW_TITLE);
      } catch (error) {
        if (variant === PREVIEW_CLICK) {
          throw error;
        }
        console.error('Error in openPreviewWindow:', error);
        if (typeof previous === 'function') {
          previous.call(this);
        }
      }
    };
  }

  function sourceText(fn) {
    try {
      return Function.prototype.toString.call(fn);
    } catch (ignored) {
      return '';
    }
  }

  if (typeof window.openPreviewWindow === 'function') {
    window.openPreviewWindow = previewOperation(PREVIEW_IMMEDIATE, window.openPreviewWindow);
  }

  function needsReplacing(fn) {
    if (typeof fn !== 'function') {
      return false;
    }
    var source = sourceText(fn);
    return source.indexOf('window.open') !== -1 && source.indexOf('createFloatingWindow') === -1;
  }

  // Any later definition by assignment is seen as it happens, through an
  // accessor on the global, and replaced right after the assigning script:
  // nothing polls while the page waits. A page that
  // declared the function in a script owns a property that cannot be
  // redefined; only then is it checked every 500 ms, and not while the page
  // is hidden.
  var fallbackCheck = null;
  function checkDefinition() {
    var current = window.openPreviewWindow;
    if (needsReplacing(current)) {
      window.openPreviewWindow = previewOperation(PREVIEW_INTERVAL_CHECK, current);
    }
  }
  function startFallbackCheck() {
    if (fallbackCheck === null && !document.hidden) {
      fallbackCheck = setInterval(checkDefinition, PREVIEW_CHECK_INTERVAL_MS);
    }
  }
  function stopFallbackCheck() {
    if (fallbackCheck !== null) {
      clearInterval(fallbackCheck);
      fallbackCheck = null;
    }
  }
  var definitionWatched = false;
  // Taken now, before the page can replace it.
  var afterThisScript = typeof queueMicrotask === 'function' ? queueMicrotask.bind(window)
    : function (task) { Promise.resolve().then(task); };
  function watchDefinitions() {
    var descriptor = Object.getOwnPropertyDescriptor(window, 'openPreviewWindow');
    if (descriptor && descriptor.get && definitionWatched) {
      return;
    }
    definitionWatched = false;
    if (descriptor && !descriptor.configurable) {
      startFallbackCheck();
      return;
    }
    var current = descriptor ? descriptor.value : undefined;
    try {
      Object.defineProperty(window, 'openPreviewWindow', {
        configurable: true,
        enumerable: true,
        get: function () {
          return current;
        },
        // Decided once the assigning script is done, so that a definition
        // that came with a DOM change goes to the observer below first.
        set: function (value) {
          current = value;
          if (needsReplacing(value)) {
            afterThisScript(function () {
              if (current === value) {
                current = previewOperation(PREVIEW_INTERVAL_CHECK, value);
              }
            });
          }
        }
      });
      definitionWatched = true;
      stopFallbackCheck();
    } catch (error) {
      startFallbackCheck();
    }
  }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      stopFallbackCheck();
    } else if (!definitionWatched) {
      checkDefinition();
      startFallbackCheck();
    }
  });

  // A definition that arrives with a change of the DOM (a script element, say):
  // a declaration there also replaces the accessor, so it is put back.
  var lateDefinitionObserver = new MutationObserver(function () {
    var current = window.openPreviewWindow;
    if (typeof current === 'function' && sourceText(current).indexOf('window.open') !== -1 &&
        sourceText(current).indexOf('createFloatingWindow') === -1) {
      window.openPreviewWindow = previewOperation(PREVIEW_LATE_BINDING, current);
    }
    watchDefinitions();
  });
  var lateDefinitionOptions = { childList: true, subtree: true };
  if (document.head && document.body) {
    lateDefinitionObserver.observe(document.head, lateDefinitionOptions);
    lateDefinitionObserver.observe(document.body, lateDefinitionOptions);
  } else {
    lateDefinitionObserver.observe(document.documentElement, lateDefinitionOptions);
  }
  watchDefinitions();

  console.log('Floating window interceptor setup complete');
})();
