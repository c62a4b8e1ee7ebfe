"""Stands in for the service on its loopback port, for scripts that need a
page of the service origin doing something on purpose (a command flood, a
soak): the status check says "up", the sign-in API accepts any account, and
the console page is a page the script chooses. Answers carry the CORS headers
the program's app origin needs. /report collects what pages post back.

Every request's path is kept with its arrival time (time.monotonic()), so a
script can tell when a contender asked for what. A page that wants to be
told to open pop-ups holds a GET of /bench/go open; release(n) answers it
with n, the number of pop-ups to open (a held request ends after
HOLD_SECONDS with 0 and the page asks again)."""

import contextlib
import http.server
import json
import socket
import threading
import time
import urllib.parse

HOLD_SECONDS = 30.0

APP_ORIGIN = "mirevane://localhost"

BLANK_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>blank</title></head>
<body><p>blank</p></body></html>
"""


class StandInService:
    def __init__(self, stack, port, console_page):
        owner = self
        self.pages = {"/admin/user_dashboard.php": console_page, "/blank.html": BLANK_PAGE}
        self.reports = []
        self.console_hits = 0
        self.requests = []
        self._go = 0
        self._closing = False
        self._connections = set()
        self._cond = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with owner._cond:
                    owner._connections.add(self.connection)

            def handle(self):
                # A client that went away mid-request (a page left, or the
                # service is being stopped) is no error of the service's.
                with contextlib.suppress(ConnectionResetError, BrokenPipeError):
                    super().handle()

            def finish(self):
                with owner._cond:
                    owner._connections.discard(self.connection)
                with contextlib.suppress(OSError):
                    super().finish()

            def _cors(self):
                if self.headers.get("Origin") == APP_ORIGIN:
                    self.send_header("Access-Control-Allow-Origin", APP_ORIGIN)
                    self.send_header("Access-Control-Allow-Credentials", "true")
                self.send_header("Vary", "Origin")

            def _send(self, status, body, kind):
                data = body.encode()
                self.send_response(status)
                self._cors()
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                # A page that went away while its request was held.
                with contextlib.suppress(BrokenPipeError, ConnectionResetError):
                    self.wfile.write(data)

            def do_OPTIONS(self):
                self.send_response(204)
                self._cors()
                self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
                self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                with owner._cond:
                    owner.requests.append((time.monotonic(), path))
                    owner._cond.notify_all()
                if path == "/bench/go":
                    self._send(200, str(owner._held_go()), "text/plain")
                    return
                if path == "/admin/api_check.php":
                    self._send(200, '{"ok":true}', "application/json")
                    return
                body = owner.pages.get(path)
                if body is None:
                    self._send(404, "not found", "text/plain")
                    return
                if path == "/admin/user_dashboard.php":
                    with owner._cond:
                        owner.console_hits += 1
                        owner._cond.notify_all()
                self._send(200, body, "text/html; charset=utf-8")

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                path = urllib.parse.urlsplit(self.path).path
                if path == "/admin/api_login.php":
                    user = {"id": 1001, "email": "demo@mirevane.example",
                            "login_time": int(time.time()), "contact_name": "演示用户"}
                    self._send(200, json.dumps({"ok": True, "data": user}), "application/json")
                elif path == "/report":
                    with owner._cond:
                        owner.reports.append(json.loads(data or b"null"))
                        owner._cond.notify_all()
                    self._send(200, "{}", "application/json")
                else:
                    self._send(404, "not found", "text/plain")

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        thread = threading.Thread(target=self._server.serve_forever,
                                  kwargs={"poll_interval": 0.1}, daemon=True)
        thread.start()
        stack.callback(thread.join, 10)
        stack.callback(self._server.server_close)
        stack.callback(self._server.shutdown)
        stack.callback(self._close_held)
        self.origin = "http://127.0.0.1:%d" % port

    def _held_go(self):
        end = time.monotonic() + HOLD_SECONDS
        with self._cond:
            while self._go == 0 and not self._closing:
                left = end - time.monotonic()
                if left <= 0:
                    return 0
                self._cond.wait(min(left, 0.5))
            return self._go

    def _close_held(self):
        """A stopped service is gone for its clients too: the connections
        they keep alive are cut, as a restart of the real service cuts them."""
        with self._cond:
            self._closing = True
            self._cond.notify_all()
            connections = list(self._connections)
        for connection in connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)

    def release(self, count):
        """Answers held /bench/go requests, and those to come, with count
        until release(0): a page opens its pop-ups once, so that a request
        left over from a page that is gone takes nothing from the next."""
        with self._cond:
            self._go = count
            self._cond.notify_all()

    def hits(self, path, since=0.0):
        """Arrival times of the requests for path at or after `since`."""
        with self._cond:
            return [at for at, p in self.requests if p == path and at >= since]

    def wait(self, predicate, deadline):
        end = time.monotonic() + deadline
        with self._cond:
            while not predicate(self):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.5))
            return True

    def last_report(self, kind):
        with self._cond:
            for report in reversed(self.reports):
                if isinstance(report, dict) and report.get("kind") == kind:
                    return report
        return None
