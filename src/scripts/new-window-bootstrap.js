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

  // Only requests for a fresh window with an address are turned into panels;
  // named targets and "_self"/"_parent"/"_top" keep their usual meaning.
  function isNewWindowTarget(target) {
    return target === undefined || target === null || target === '' ||
      target === '_blank' || target === '_new';
  }

  function hasAddress(url) {
    return url !== undefined && url !== null && String(url) !== '';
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
  // every window.open of that click, whatever its target; a claimed call has
  // been served and opens nothing here.
  function claimedByManager(url, target) {
    return !window.dispatchEvent(new CustomEvent('mirevane-window-open', {
      cancelable: true,
      detail: { url: url, target: target }
    }));
  }

  function open(url, target, features) {
    console.log('[FloatingWindow] window.open called:', url, target);
    if (hasAddress(url) && claimedByManager(url, target)) {
      return null;
    }
    if (!isNewWindowTarget(target) || !hasAddress(url)) {
      return keptOpen.call(this, url, target, features);
    }
    // A URL object (or anything else) is taken by its text, as the web view's
    // own open function would take it.
    var absoluteUrl = resolveAddress(String(url));
    console.log('[FloatingWindow] Creating floating window:', absoluteUrl);
    // Dispatched synchronously: a listener's panel exists when this returns.
    window.dispatchEvent(new CustomEvent('mirevane-open-floating-window', {
      detail: { url: absoluteUrl, title: '新窗口' }
    }));
    return null;
  }

  Object.defineProperty(window, 'open', {
    value: open,
    writable: false,
    configurable: false
  });
  console.log('[FloatingWindow] window.open intercepted immediately');
})();
