// Runs in the main window's documents before their own scripts: evaluated
// once as soon as the window exists, and installed again at the start of
// every top-level document of the service origin. Turns the page's requests
// for new browsing windows into the request event
// "mirevane-open-floating-window", which the floating window manager (in the
// same document) answers with an in-page panel. The replacement is locked so
// that neither the page nor a later script can take it back.
(function () {
  // One installation per document: the start-up evaluation may reach a
  // document that has already been given the script.
  var INSTALLED = Symbol.for('mirevane.new-window-bootstrap');
  if (Object.prototype.hasOwnProperty.call(window, INSTALLED)) {
    return;
  }
  Object.defineProperty(window, INSTALLED, { value: true });

  var keptOpen = window.open;
  var EMPTY_PAGE = 'about:blank';

  // Only requests for a fresh window are turned into panels; named targets
  // and "_self"/"_parent"/"_top" keep their usual meaning.
  function isNewWindowTarget(target) {
    return target === undefined || target === null || target === '' ||
      target === '_blank' || target === '_new';
  }

  // Web pages become panels, and so do the program's own pages, served under
  // a scheme of their own (that of the page the script runs in). No address,
  // or about:blank, asks for an empty panel that the caller writes into.
  // Every other scheme (mailto:, tel:, blob:, data:, javascript:, ...) goes
  // to the engine, which downloads or lets the shell hand the address to the
  // desktop: a panel would only show an error page. An address that does not
  // parse stays a panel, as before.
  var ADDRESS_PAGE = 'page';
  var ADDRESS_EMPTY = 'empty';
  var ADDRESS_ENGINE = 'engine';

  function addressKind(url) {
    if (url === undefined || url === null) {
      return ADDRESS_EMPTY;
    }
    var parsed;
    try {
      var text = String(url);
      if (text === '') {
        return ADDRESS_EMPTY;
      }
      parsed = new URL(text, document.baseURI);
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

  // The manager answers a request that became a panel with the panel's frame
  // window, which window.open returns as a pop-up's window would be: the
  // console writes print views into it or sends it elsewhere. Taken from the
  // event of the request dispatched last, which is synchronous.
  var answer = null;
  window.addEventListener('mirevane-floating-window-opened', function (event) {
    var detail = event.detail;
    answer = detail && typeof detail === 'object' && detail.window ? detail.window : null;
  });

  function takeAnswer() {
    var frameWindow = answer;
    answer = null;
    return frameWindow;
  }

  // Text rules only: the web engine normalises the result when it loads it.
  function resolveAddress(url) {
    var location = window.location;
    if (url.indexOf('http://') === 0 || url.indexOf('https://') === 0) {
      return url;
    }
    if (url.charAt(0) === '/') {
      return location.origin + url;
    }
    var path = location.pathname;
    return location.origin + path.substring(0, path.lastIndexOf('/') + 1) + url;
  }

  // While the manager lets an element's own click handler run, it claims
  // the window.open calls of that click, whatever their target (addresses
  // that are the engine's aside); a claimed call has been served and opens
  // nothing here.
  function claimedByManager(url, target) {
    return !window.dispatchEvent(new CustomEvent('mirevane-window-open', {
      cancelable: true,
      detail: { url: url, target: target }
    }));
  }

  function open(url, target, features) {
    console.log('[FloatingWindow] window.open called:', url, target);
    var kind = addressKind(url);
    if (kind === ADDRESS_ENGINE) {
      return keptOpen.call(this, url, target, features);
    }
    answer = null;
    if (claimedByManager(url, target)) {
      return takeAnswer();
    }
    if (!isNewWindowTarget(target)) {
      return keptOpen.call(this, url, target, features);
    }
    // A URL object (or anything else) is taken by its text, as the web view's
    // own open function would take it.
    var absoluteUrl = kind === ADDRESS_EMPTY ? EMPTY_PAGE : resolveAddress(String(url));
    console.log('[FloatingWindow] Creating floating window:', absoluteUrl);
    // Dispatched synchronously: a listener's panel exists when this returns.
    answer = null;
    window.dispatchEvent(new CustomEvent('mirevane-open-floating-window', {
      detail: { url: absoluteUrl, title: '新窗口' }
    }));
    return takeAnswer();
  }

  Object.defineProperty(window, 'open', {
    value: open,
    writable: false,
    configurable: false
  });
  console.log('[FloatingWindow] window.open intercepted immediately');
})();
