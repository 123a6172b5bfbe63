"""The OAuth2 endpoints: token introspection, which the mail servers ask
about bearer tokens, and the token endpoint of the engine's sign-in (see
server.py for what it grants and refuses).

Published: OAUTH_INTROSPECT_URL, OAUTH_TOKEN_PREFIX (a token is this prefix
followed by the user name it is valid for), OAUTH_TOKEN_URL and the same
endpoint over TLS under the test CA OAUTH_TLS_TOKEN_URL,
OAUTH_CLIENT_ID (a public client), OAUTH_CONFIDENTIAL_CLIENT_ID with
OAUTH_CLIENT_SECRET, OAUTH_REDIRECT_URI, OAUTH_CODE with its PKCE verifier
OAUTH_CODE_VERIFIER and the e-mail its id_token carries OAUTH_CODE_EMAIL,
OAUTH_COUNT_URL (the count of refresh requests per user).
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def server_module():
    spec = importlib.util.spec_from_file_location("oauth_server", os.path.join(HERE, "server.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def start(h):
    s = server_module()
    port = h.free_port()
    tls_port = h.free_port()
    proc = h.spawn("oauth", [sys.executable, os.path.join(HERE, "server.py"), str(port), str(tls_port),
                             h.env["CERT_SERVER"], h.env["KEY_SERVER"]])
    h.wait_line("oauth", proc, "READY")
    h.set("OAUTH_TLS_TOKEN_URL", "https://127.0.0.1:%d/token" % tls_port)
    h.set("OAUTH_INTROSPECT_URL", "http://127.0.0.1:%d/introspect" % port)
    h.set("OAUTH_TOKEN_PREFIX", s.PREFIX)
    h.set("OAUTH_TOKEN_URL", "http://127.0.0.1:%d/token" % port)
    h.set("OAUTH_COUNT_URL", "http://127.0.0.1:%d/count" % port)
    h.set("OAUTH_CLIENT_ID", s.PUBLIC_CLIENT)
    h.set("OAUTH_CONFIDENTIAL_CLIENT_ID", s.CONFIDENTIAL_CLIENT)
    h.set("OAUTH_CLIENT_SECRET", s.CLIENT_SECRET)
    h.set("OAUTH_REDIRECT_URI", s.REDIRECT_URI)
    h.set("OAUTH_CODE", s.CODE)
    h.set("OAUTH_CODE_VERIFIER", s.VERIFIER)
    h.set("OAUTH_CODE_EMAIL", s.CODE_EMAIL)
