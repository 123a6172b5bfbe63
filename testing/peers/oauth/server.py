#!/usr/bin/python3
"""OAuth2 endpoints on 127.0.0.1: token introspection (RFC 7662 style) for
the mail servers' logins, and a token endpoint (RFC 6749 with PKCE) for the
engine's token client.

usage: server.py PORT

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
  "rotated-USER"; anything else is invalid_grant.
- client_id PUBLIC_CLIENT needs no secret; CONFIDENTIAL_CLIENT needs
  client_secret = CLIENT_SECRET.
- client_id "reply STATUS BODY" makes the endpoint answer exactly BODY with
  the HTTP status STATUS, whatever the grant: how tests ask for refusals
  and odd answers.

Each request is logged to stderr by path and outcome, never with its values.
"""
import base64
import hashlib
import json
import signal
import sys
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


def grant(form):
    """(status, body) of the token endpoint for one request."""
    client = form.get("client_id", "")
    if client.startswith("reply "):
        _, status, body = client.split(" ", 2)
        return int(status), body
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
        for prefix, renewed in (("refresh-", None), ("rotate-", "rotated-")):
            if refresh.startswith(prefix) and len(refresh) > len(prefix):
                user = refresh[len(prefix):]
                return tokens(user, refresh=renewed + user if renewed else None)
        return refusal("invalid_grant", "unknown refresh token")
    return refusal("unsupported_grant_type", kind)


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        pairs = urllib.parse.parse_qsl(self.rfile.read(n).decode("utf-8", "replace"),
                                       keep_blank_values=True)
        form = dict(pairs)
        if self.path == "/token":
            status, body = grant(form)
            sys.stderr.write("token %s status=%d\n" % (form.get("grant_type", ""), status))
        else:
            reply = lookup(form.get("token", ""))
            sys.stderr.write("introspect %s active=%s\n" % (self.path, reply["active"]))
            status, body = 200, json.dumps(reply)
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
    print("READY", flush=True)
    server.serve_forever()
