// Runs first in every top-level document, in the page's own world.
//
// WebKitGTK's UI process aborts (taking every window with it) when a
// document with an opaque origin, such as a page served with
// `Content-Security-Policy: sandbox allow-scripts`, asks for notification
// permission during a click. Such a document could never be allowed to
// notify anyway, so it gets the refusal a browser gives, without the engine
// being asked. The replacement cannot be undone by the page: it is fixed
// before any page script runs, and no other document shares the origin.
(function () {
  'use strict';
  if (self.origin !== 'null' || typeof Notification !== 'function') return;
  const refused = Promise.resolve('denied');
  const later = queueMicrotask.bind(self);
  const requestPermission = function requestPermission(callback) {
    if (typeof callback === 'function') later(() => callback('denied'));
    return refused;
  };
  Object.defineProperty(Notification, 'requestPermission', {
    value: requestPermission,
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
