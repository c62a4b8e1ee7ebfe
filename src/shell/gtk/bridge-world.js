// The bridge's half in a script world of its own, in every frame: page
// script can neither see nor change anything here, so what it reads of its
// document (the real origin, opaque for a sandboxed document, and the
// address) is the document's own. It tells the shell three things, each as
// "<kind>\n<origin>\n<address>\n<rest>":
// - "document": a top-level document has started;
// - "activation": the user pressed a key or a button in this document
//   (<rest> is "top" or "frame"); events that page script makes do not count;
// - "call": a bridge call of the top-level page (<rest> is its text). A text
//   over the size limit is refused here and never leaves the web process.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.mirevane;
  const post = handler.postMessage.bind(handler);
  const dispatch = window.dispatchEvent.bind(window);
  const listen = window.addEventListener.bind(window);
  const Event = window.CustomEvent;
  const location = window.location;
  const topLevel = window.top === window;
  const limit = @MAX_MESSAGE_BYTES@;
  const now = Date.now;
  const ignore = () => {};
  const envelope = (kind, rest) => kind + '\n' + String(self.origin) + '\n' + location.href + '\n' + rest;

  const answer = (text) => dispatch(new Event('mirevane-bridge-answer', {detail: String(text)}));
  let lastActivation = 0;
  const activated = (event) => {
    if (!event.isTrusted) return;
    const time = now();
    if (time - lastActivation < 250) return;
    lastActivation = time;
    post(envelope('activation', topLevel ? 'top' : 'frame')).then(ignore, ignore);
  };
  for (const type of ['pointerdown', 'keydown']) listen(type, activated, {capture: true});

  if (!topLevel) return;
  post(envelope('document', '')).then(ignore, ignore);
  listen('mirevane-bridge-call', (event) => {
    const text = typeof event.detail === 'string' ? event.detail : '';
    if (text.length > limit) {
      // A UTF-8 text has at least as many bytes as UTF-16 units: refused
      // without reading it. The page's half writes the id first.
      const id = /^\{"id":(-?\d{1,15})[,}]/.exec(text.slice(0, 32));
      answer('{"bridgeReply":true,"id":' + (id ? id[1] : 'null') +
             ',"ok":false,"value":"malformed bridge message: larger than ' + limit + ' bytes"}');
      return;
    }
    post(envelope('call', text)).then(answer, ignore);
  });
})();
