#!/usr/bin/python3
"""Token introspection endpoint (RFC 7662 style) on 127.0.0.1 for the
mail servers' OAuth2 logins.

usage: introspect.py PORT

A token "valid-token-for-USER" is active for USER; every other token is
inactive. Each request is logged to stderr.
"""
import json
import signal
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "valid-token-for-"


def lookup(token):
    user = token[len(PREFIX):] if token.startswith(PREFIX) else ""
    return {"active": True, "username": user, "scope": "mail"} if user else {"active": False}


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(n).decode("utf-8", "replace"))
        token = (form.get("token") or [""])[0]
        reply = lookup(token)
        sys.stderr.write("introspect %s active=%s\n" % (self.path, reply["active"]))
        body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("READY", flush=True)
server.serve_forever()
