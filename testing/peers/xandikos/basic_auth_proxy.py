"""A reverse proxy on loopback that admits only one user's HTTP Basic
credentials and hands every admitted request, any method, to a server on
another loopback port, without the credentials.

A test can make the REPORTs to one collection fail: while the file named
like the collection's folder under DATA_DIR plus ".fail-reports" exists
(DATA_DIR/user/calendars/x.fail-reports for /user/calendars/x/), each
REPORT to it is answered 503 without reaching the server, when it comes
with the credentials of the failing user (USER + "-failing", same
password), who is otherwise admitted like USER. Every sync lists every
collection of the shared home: the other tests sign in as USER and never
see the failure. Likewise, while
".no-put-etag" exists for a collection, the answers to PUTs of its members
lose their ETag header, as from servers that give the new tag only on a
later read.

usage: basic_auth_proxy.py LISTEN_PORT TARGET_PORT DATA_DIR USER PASSWORD [TLS_PORT CERT KEY]
With TLS_PORT it also listens there with TLS (CERT and KEY in PEM).
Prints READY once it listens. Stops on SIGTERM.
"""
import base64
import http.client
import os
import signal
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Headers that describe one connection, not the message, and are not passed on.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
              "trailer", "transfer-encoding", "upgrade"}


def marked(data_dir, path, suffix):
    """Whether the collection at path has the marker file of suffix."""
    path = path.split("?", 1)[0].rstrip("/")
    if not path.startswith("/") or ".." in path.split("/"):
        return False
    return os.path.exists(os.path.join(data_dir, path.lstrip("/")) + suffix)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def make_handler(target_port, data_dir, user, password):
    admitted = basic(user, password)
    failing = basic(user + "-failing", password)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_one_request(self):
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.forward()
            self.wfile.flush()

        def reply(self, status, headers, body):
            self.send_response_only(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            authorization = self.headers.get("Authorization", "")
            if authorization not in (admitted, failing):
                self.reply(401, [("WWW-Authenticate", 'Basic realm="xandikos"'),
                                 ("Content-Type", "text/plain")], b"credentials required\n")
                return
            if (self.command == "REPORT" and authorization == failing
                    and marked(data_dir, self.path, ".fail-reports")):
                self.reply(503, [("Content-Type", "text/plain")], b"failing on purpose\n")
                return
            headers = {k: v for k, v in self.headers.items()
                       if k.lower() not in HOP_BY_HOP and k.lower() not in ("authorization", "host")}
            conn = http.client.HTTPConnection("127.0.0.1", target_port, timeout=120)
            try:
                conn.request(self.command, self.path, body=body if body else None, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                passed = [(k, v) for k, v in answer.getheaders()
                          if k.lower() not in HOP_BY_HOP and k.lower() != "content-length"]
                member_of = self.path.split("?", 1)[0].rsplit("/", 1)[0]
                if self.command == "PUT" and marked(data_dir, member_of, ".no-put-etag"):
                    passed = [(k, v) for k, v in passed if k.lower() != "etag"]
                self.reply(answer.status, passed, data)
            except OSError as e:
                self.reply(502, [("Content-Type", "text/plain")], ("%s\n" % e).encode())
            finally:
                conn.close()

        def log_message(self, fmt, *args):
            sys.stderr.write("proxy: %s\n" % (fmt % args))

    return Handler


def main(argv):
    listen_port, target_port, data_dir = int(argv[1]), int(argv[2]), argv[3]
    user, password = argv[4], argv[5]
    handler = make_handler(target_port, data_dir, user, password)
    server = ThreadingHTTPServer(("127.0.0.1", listen_port), handler)
    server.daemon_threads = True
    if len(argv) == 9:
        tls_server = ThreadingHTTPServer(("127.0.0.1", int(argv[6])), handler)
        tls_server.daemon_threads = True
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(argv[7], argv[8])
        tls_server.socket = ctx.wrap_socket(tls_server.socket, server_side=True)
        threading.Thread(target=tls_server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("READY %d" % listen_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
