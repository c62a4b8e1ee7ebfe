"""A page server on 127.0.0.1 for the scripts: fixed pages by path, and a
/report endpoint that collects what pages post back."""

import http.server
import json
import threading


class PageServer:
    def __init__(self, stack, pages):
        owner = self
        self.pages = dict(pages)
        self.reports = []
        self._cond = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = owner.pages.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/report":
                    with owner._cond:
                        owner.reports.append(json.loads(data or b"null"))
                        owner._cond.notify_all()
                self.send_response(204)
                self.end_headers()

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        stack.callback(self._thread.join, 10)
        stack.callback(self._server.server_close)
        stack.callback(self._server.shutdown)
        self.port = self._server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port

    def wait_report(self, deadline, count=1):
        import time
        end = time.monotonic() + deadline
        with self._cond:
            while len(self.reports) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))
            return self.reports[count - 1]


def auto_sign_in_page(service_port, email, password):
    """A page that posts the service's own sign-in form at once; the service
    answers with its cookie and a redirect to the console page."""
    return """<!DOCTYPE html><html><head><meta charset="utf-8"><title>sign in</title></head><body>
<form id="f" method="post" action="http://127.0.0.1:%d/admin/user_login.php">
<input name="email" value="%s"><input name="password" type="password" value="%s"></form>
<script>document.getElementById('f').submit();</script></body></html>
""" % (service_port, email, password)
