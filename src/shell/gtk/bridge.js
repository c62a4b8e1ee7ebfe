// The script bridge's global object in every top-level page. It holds no
// secret: a call goes out as a DOM event that the bridge's own script world
// forwards to the shell, together with the address of this document, and
// the shell decides by that address alone. Whatever page script does to the
// builtins here changes only what its own calls say.
(function () {
  'use strict';
  if (window.top !== window || window.__MIREVANE__) return;
  const dispatch = window.dispatchEvent.bind(window);
  const listen = window.addEventListener.bind(window);
  const Event = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  let nextId = 1;

  listen('mirevane-bridge-answer', (event) => {
    let answer;
    try {
      answer = parse(event.detail);
    } catch (error) {
      return;
    }
    if (!answer || answer.bridgeReply !== true) return;
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.value);
  });

  function invoke(cmd, args) {
    const id = nextId++;
    let message;
    try {
      message = stringify({id, cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, {resolve, reject});
      dispatch(new Event('mirevane-bridge-call', {detail: message}));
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
