"""The OAuth2 token introspection endpoint the mail servers ask about
bearer tokens.

Published: OAUTH_INTROSPECT_URL, OAUTH_TOKEN_PREFIX (a token is this prefix
followed by the user name it is valid for).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def start(h):
    port = h.free_port()
    proc = h.spawn("oauth", [sys.executable, os.path.join(HERE, "introspect.py"), str(port)])
    h.wait_line("oauth", proc, "READY")
    h.set("OAUTH_INTROSPECT_URL", "http://127.0.0.1:%d/introspect" % port)
    h.set("OAUTH_TOKEN_PREFIX", "valid-token-for-")
