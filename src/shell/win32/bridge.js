// The script bridge: the shell's one global object in every top-level page.
// Calls go to the shell as web messages and come back as web messages with
// the same id. It holds no secret: the engine tells the shell which
// document sent a message, and the shell decides by that document's origin.
(function () {
  'use strict';
  if (window.top !== window || window.__MIREVANE__) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listen = channel.addEventListener.bind(channel);
  const stringify = JSON.stringify;
  const pending = new Map();
  let nextId = 1;

  listen('message', (event) => {
    const answer = event.data;
    if (!answer || typeof answer !== 'object' || answer.bridgeReply !== true) return;
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.value);
  });

  function invoke(cmd, args) {
    let message;
    const id = nextId++;
    try {
      message = stringify({id, cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, {resolve, reject});
      post(message);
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
