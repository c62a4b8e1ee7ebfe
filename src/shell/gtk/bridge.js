// The script bridge: the shell's one global object in every top-level page.
// Calls go to the shell through a message handler; the token, known only to
// this script and the shell, tells the shell that a message comes from the
// top-level document and not from a frame that found the handler.
(function () {
  'use strict';
  if (window.top !== window || window.__MIREVANE__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.mirevane;
  if (!handler) return;
  const token = '@BRIDGE_TOKEN@';
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({token, cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((answer) => parse(answer), (error) => {
      throw (error && error.message !== undefined) ? error.message : String(error);
    });
  }

  const bridge = Object.freeze({
    invoke,
    window: Object.freeze({
      setTitle: (title) => invoke('window.set_title', {title}),
      close: () => invoke('window.close', {}),
    }),
    event: Object.freeze({
      listen: (event, callback) => invoke('event.listen', {event, handler: typeof callback}),
      emit: (event, payload) => invoke('event.emit', {event, payload}),
    }),
  });
  Object.defineProperty(window, '__MIREVANE__', {value: bridge, writable: false, configurable: false});
})();
