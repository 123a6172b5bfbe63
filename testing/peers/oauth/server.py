#!/usr/bin/python3
"""OAuth2 endpoints on 127.0.0.1: token introspection (RFC 7662 style) for
the mail servers' logins, and a token endpoint (RFC 6749 with PKCE) for the
engine's token client.

usage: server.py PORT [TLS_PORT CERT KEY]

With TLS_PORT, the same endpoints are served over TLS there too, with the
certificate CERT and its key KEY.

POST /introspect: a token "valid-token-for-USER" is active for USER; every
other token is inactive.

POST /token, form encoded:
- grant_type=authorization_code: the code must be CODE, its code_verifier the
  one whose S256 challenge was registered with it (VERIFIER), redirect_uri
  REDIRECT_URI. Answers an access token valid for CODE_USER, a refresh token
  "refresh-CODE_USER", expires_in 3600 and an id_token (signature not meant
  to be checked) whose payload has the claim email = CODE_EMAIL.
- grant_type=refresh_token: "refresh-USER" gives a new access token for USER
  and no refresh token; "rotate-USER" gives one and the refresh token
  "rotated-USER"; "once-USER" is good for one use only, as providers that
  rotate refresh tokens do: it gives the refresh token "once-USER#1", good
  for one use in turn, and so on; anything else, a used "once-" token
  included, is invalid_grant.
- client_id PUBLIC_CLIENT needs no secret; CONFIDENTIAL_CLIENT needs
  client_secret = CLIENT_SECRET.
- client_id "reply STATUS BODY" makes the endpoint answer exactly BODY with
  the HTTP status STATUS, whatever the grant: how tests ask for refusals
  and odd answers. client_id "large BYTES" answers a good token response
  for the user "large" padded to BYTES bytes; client_id "drop" closes the
  connection without an answer; client_id "slow MS" is the public client
  whose answers come MS milliseconds late (the request counted at once).

GET /count?user=USER: {"count": N}, the number of refresh requests made so
far with a refresh token of USER (any of the forms above).

Each request is logged to stderr by path and outcome, never with its values.
"""
import base64
import hashlib
import json
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "valid-token-for-"
PUBLIC_CLIENT = "orvane-test"
CONFIDENTIAL_CLIENT = "orvane-confidential"
CLIENT_SECRET = "test-client-secret"
REDIRECT_URI = "http://127.0.0.1/oauth/callback"
CODE = "test-auth-code"
VERIFIER = "pkce-verifier-0123456789-abcdefghijklmnopqrstuvwxyz"
CODE_USER = "t-oauth"
CODE_EMAIL = "t-oauth@example.test"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# Refresh requests per user, and the one-use refresh tokens spent.
LOCK = threading.Lock()
REFRESH_COUNTS = {}
SPENT = set()

CHALLENGE = b64url(hashlib.sha256(VERIFIER.encode()).digest())


def lookup(token):
    user = token[len(PREFIX):] if token.startswith(PREFIX) else ""
    return {"active": True, "username": user, "scope": "mail"} if user else {"active": False}


def id_token(email):
    header = b64url(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"iss": "http://127.0.0.1", "sub": CODE_USER, "email": email}).encode())
    return "%s.%s.%s" % (header, payload, b64url(b"not-a-real-signature"))


def refusal(error, description):
    return 400, json.dumps({"error": error, "error_description": description})


def tokens(user, refresh=None, email=None):
    reply = {"access_token": PREFIX + user, "token_type": "Bearer", "expires_in": 3600}
    if refresh:
        reply["refresh_token"] = refresh
    if email:
        reply["id_token"] = id_token(email)
    return 200, json.dumps(reply)


def refresh_user(token):
    """The user a refresh token of any form names ("" for none)."""
    _, _, rest = token.partition("-")
    return rest.split("#", 1)[0]


def one_use_refresh(token):
    """(status, body) for a "once-USER" or "once-USER#N" refresh token."""
    user = refresh_user(token)
    with LOCK:
        if not user or token in SPENT:
            return refusal("invalid_grant", "refresh token already used")
        SPENT.add(token)
    n = int(token.split("#", 1)[1]) if "#" in token else 0
    return tokens(user, refresh="once-%s#%d" % (user, n + 1))


def grant(form):
    """(status, body) of the token endpoint for one request."""
    client = form.get("client_id", "")
    if client.startswith("slow "):
        answer = grant(dict(form, client_id=PUBLIC_CLIENT))
        time.sleep(int(client.split(" ")[1]) / 1000)
        return answer
    if client.startswith("reply "):
        _, status, body = client.split(" ", 2)
        return int(status), body
    if client.startswith("large "):
        status, body = tokens("large")
        return status, body[:-1] + " " * (int(client.split(" ")[1]) - len(body)) + "}"
    if client == CONFIDENTIAL_CLIENT:
        if form.get("client_secret") != CLIENT_SECRET:
            return 401, json.dumps({"error": "invalid_client"})
    elif client != PUBLIC_CLIENT:
        return 401, json.dumps({"error": "invalid_client"})
    kind = form.get("grant_type", "")
    if kind == "authorization_code":
        if form.get("code") != CODE:
            return refusal("invalid_grant", "unknown code")
        if form.get("redirect_uri") != REDIRECT_URI:
            return refusal("invalid_grant", "redirect_uri mismatch")
        verifier = form.get("code_verifier", "")
        if b64url(hashlib.sha256(verifier.encode()).digest()) != CHALLENGE:
            return refusal("invalid_grant", "PKCE verification failed")
        return tokens(CODE_USER, refresh="refresh-" + CODE_USER, email=CODE_EMAIL)
    if kind == "refresh_token":
        refresh = form.get("refresh_token", "")
        with LOCK:
            user = refresh_user(refresh)
            REFRESH_COUNTS[user] = REFRESH_COUNTS.get(user, 0) + 1
        if refresh.startswith("once-"):
            return one_use_refresh(refresh)
        for prefix, renewed in (("refresh-", None), ("rotate-", "rotated-")):
            if refresh.startswith(prefix) and len(refresh) > len(prefix):
                user = refresh[len(prefix):]
                return tokens(user, refresh=renewed + user if renewed else None)
        return refusal("invalid_grant", "unknown refresh token")
    return refusal("unsupported_grant_type", kind)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path != "/count":
            self.answer(404, "{}")
            return
        user = dict(urllib.parse.parse_qsl(url.query)).get("user", "")
        with LOCK:
            count = REFRESH_COUNTS.get(user, 0)
        self.answer(200, json.dumps({"count": count}))

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        pairs = urllib.parse.parse_qsl(self.rfile.read(n).decode("utf-8", "replace"),
                                       keep_blank_values=True)
        form = dict(pairs)
        if self.path == "/token" and form.get("client_id") == "drop":
            sys.stderr.write("token dropped\n")
            self.close_connection = True
            return
        if self.path == "/token":
            status, body = grant(form)
            sys.stderr.write("token %s status=%d\n" % (form.get("grant_type", ""), status))
        else:
            reply = lookup(form.get("token", ""))
            sys.stderr.write("introspect %s active=%s\n" % (self.path, reply["active"]))
            status, body = 200, json.dumps(reply)
        self.answer(status, body)

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    if len(sys.argv) == 5:
        tls = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    print("READY", flush=True)
    server.serve_forever()
