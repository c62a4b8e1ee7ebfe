// The bridge's half in a script world of its own, in top-level documents
// only: page script can neither see nor change anything here. It hands each
// call event of the page to the shell as "<address of this document>\n<the
// event's text>" and gives the shell's answer back as an answer event.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.mirevane;
  const post = handler.postMessage.bind(handler);
  const dispatch = window.dispatchEvent.bind(window);
  const Event = window.CustomEvent;
  const location = window.location;

  window.addEventListener('mirevane-bridge-call', (event) => {
    const text = typeof event.detail === 'string' ? event.detail : '';
    post(location.href + '\n' + text).then(
        (answer) => dispatch(new Event('mirevane-bridge-answer', {detail: String(answer)})),
        () => {});
  });
})();
