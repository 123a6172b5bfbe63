#!/usr/bin/python3
"""Test submission server on 127.0.0.1 (aiosmtpd).

usage: smtpd.py CONFIG_JSON

CONFIG_JSON holds "cert", "key", "outdir", "user", "password",
"token_prefix" and "ports", an object of listener name to port:
- starttls: plain, offers STARTTLS; AUTH (PLAIN, LOGIN, XOAUTH2) only after it
- plain: plain, no STARTTLS; AUTH offered in plain text
- tls: implicit TLS; AUTH
- noauth: plain, no STARTTLS, no AUTH at all
- tls_noauth: implicit TLS, no AUTH at all
- starttls_noauth: plain, offers STARTTLS; no AUTH at all, also after it
- starttls_refused: offers STARTTLS and refuses it with a multi-line 454
- starttls_multiline: answers STARTTLS with a multi-line 220, then TLS
- starttls_bare: answers STARTTLS with a bare "220" (no text), then TLS
- auth_fallback: like plain, but offers CRAM-MD5 too and answers it with a
  temporary failure (454), whatever the credential
- xoauth2_only: plain, no STARTTLS; AUTH XOAUTH2 alone, as from a provider
  that turned passwords off
Every listener but the noauth ones requires AUTH before MAIL. "host" (default
127.0.0.1) is the address every listener binds to.

PLAIN and LOGIN take the one user and password, and, as the IMAP server
does, every user whose name starts with "any_prefix" with "any_password"
(when the config names them); XOAUTH2 takes a bearer token token_prefix +
USER for the user USER. A user whose name starts with "echo" is refused
with what it sent in the refusal: the password (PLAIN, LOGIN) or the base64
XOAUTH2 answer, as careless servers do.

Envelope addresses steer refusals: a sender whose local part starts with
"reject" is refused at MAIL, "refuse-data" at DATA, "refuse-body" after the
message text; a recipient whose local part starts with "reject" is refused.
A sender whose local part starts with "slow-reply" gets the answer to the
end of its message after 17 seconds; one that starts with "hangup" gets no
answer, the connection is closed instead.
Every RCPT is logged to stderr as "RCPT <address> accepted|refused", every
AUTH as "AUTH <MECHANISM> from <peer address> on <port>".

Each accepted message lands in outdir as NNNN.eml (the bytes received, dot
stuffing undone) and NNNN.json (mail_from, rcpt_tos, auth_user, auth_mech,
tls, helo), the .json written last and renamed into place, so a reader that
sees it finds both complete. Prints READY once every port listens.
"""
import asyncio
import base64
import itertools
import json
import os
import signal
import ssl
import sys
import warnings

warnings.filterwarnings("ignore", message="Session.login_data")  # aiosmtpd's own
from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword  # noqa: E402

config = json.load(open(sys.argv[1]))
seq = itertools.count(1)


def local_part(address):
    return address.split("@", 1)[0].lower()


def known_login(login, password):
    if login == config["user"].encode():
        return password == config["password"].encode()
    prefix, any_password = config.get("any_prefix"), config.get("any_password")
    return bool(prefix) and login.startswith(prefix.encode()) and password == any_password.encode()


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login.startswith(b"echo"):
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 not accepted: " + auth_data.password.decode("utf-8", "replace"))
    ok = isinstance(auth_data, LoginPassword) and known_login(auth_data.login, auth_data.password)
    data = {"user": auth_data.login.decode(), "mech": mechanism} if ok else None
    return AuthResult(success=ok, handled=False, auth_data=data)


class Handler:
    async def handle_AUTH(self, server, session, envelope, args):
        sys.stderr.write("AUTH %s from %s on %d\n" % (
            args[0].upper(), session.peer[0], server.transport.get_extra_info("sockname")[1]))
        sys.stderr.flush()
        return MISSING

    async def handle_MAIL(self, server, session, envelope, address, options):
        if local_part(address).startswith("reject"):
            return "553 5.7.1 sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        refused = local_part(address).startswith("reject")
        sys.stderr.write("RCPT %s %s\n" % (address, "refused" if refused else "accepted"))
        if refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        sender = local_part(envelope.mail_from)
        if sender.startswith("refuse-body"):
            return "554 5.6.0 message refused"
        if sender.startswith("hangup"):
            server.transport.close()
            return "421 4.4.2 never sent: the connection is closed"
        if sender.startswith("slow-reply"):
            await asyncio.sleep(17)
        n = next(seq)
        base = os.path.join(config["outdir"], "%04d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        auth = session.auth_data if isinstance(session.auth_data, dict) else {}
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "auth_user": auth.get("user"), "auth_mech": auth.get("mech"),
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "helo": session.host_name}
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.replace(base + ".json.tmp", base + ".json")
        return "250 2.0.0 OK queued as %04d" % n

    async def auth_XOAUTH2(self, server, args):
        if len(args) == 1:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except ValueError:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = dict(p.split("=", 1) for p in blob.decode("utf-8", "replace").split("\x01") if "=" in p)
        user, bearer = fields.get("user", ""), fields.get("auth", "")
        if user.startswith("echo"):
            return AuthResult(success=False, handled=False,
                              message="535 5.7.8 not accepted: " + base64.b64encode(blob).decode())
        if user and bearer == "Bearer " + config["token_prefix"] + user:
            return AuthResult(success=True, auth_data={"user": user, "mech": "XOAUTH2"})
        # The XOAUTH2 refusal: a JSON challenge, the client's empty answer, then 535.
        await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer", "scope": "mail"}))
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Authentication credentials invalid")


class FallbackHandler(Handler):
    async def auth_CRAM__MD5(self, server, args):
        return AuthResult(success=False, handled=False,
                          message="454 4.7.0 Temporary authentication failure")


class NoAuthHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if not r.startswith("250-AUTH")]


class TestSmtp(SMTP):
    async def smtp_DATA(self, arg):
        if self.envelope.mail_from and local_part(self.envelope.mail_from).startswith("refuse-data"):
            await self.push("554 5.5.1 DATA refused")
            return
        await super().smtp_DATA(arg)


class RefusedStartTls(TestSmtp):
    async def smtp_STARTTLS(self, arg):
        await self.push("454-4.7.0 TLS is not available")
        await self.push("454-4.7.0 right now")
        await self.push("454 4.7.0 try again later")


class BareStartTls(TestSmtp):
    async def push(self, status):
        await super().push("220" if status == "220 Ready to start TLS" else status)


class MultilineStartTls(TestSmtp):
    async def push(self, status):
        if status == "220 Ready to start TLS":
            await super().push("220-2.0.0 Ready")
            await super().push("220-2.0.0 to start")
        await super().push(status)


def main():
    sctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    sctx.load_cert_chain(config["cert"], config["key"])
    handler, noauth, fallback = Handler(), NoAuthHandler(), FallbackHandler()
    common = dict(hostname="localhost", authenticator=authenticator, auth_required=True,
                  data_size_limit=10 * 1024 * 1024)
    no_auth = dict(common, auth_required=False, auth_exclude_mechanism=["PLAIN", "LOGIN", "XOAUTH2"])
    factories = {
        "starttls": lambda: TestSmtp(handler, tls_context=sctx, **common),
        "plain": lambda: TestSmtp(handler, **dict(common, auth_require_tls=False)),
        # Implicit TLS is not STARTTLS to aiosmtpd: AUTH would stay hidden
        # unless TLS is not required for it.
        "tls": lambda: TestSmtp(handler, **dict(common, auth_require_tls=False)),
        "noauth": lambda: TestSmtp(noauth, **no_auth),
        "tls_noauth": lambda: TestSmtp(noauth, **no_auth),
        "starttls_noauth": lambda: TestSmtp(noauth, tls_context=sctx, **no_auth),
        "starttls_refused": lambda: RefusedStartTls(handler, tls_context=sctx, **common),
        "starttls_multiline": lambda: MultilineStartTls(handler, tls_context=sctx, **common),
        "starttls_bare": lambda: BareStartTls(handler, tls_context=sctx, **common),
        "auth_fallback": lambda: TestSmtp(fallback, **dict(common, auth_require_tls=False)),
        "xoauth2_only": lambda: TestSmtp(handler, **dict(common, auth_require_tls=False,
                                                         auth_exclude_mechanism=["PLAIN", "LOGIN"])),
    }
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = []
    for name, port in config["ports"].items():
        ssl_ctx = sctx if name in ("tls", "tls_noauth") else None
        servers.append(loop.run_until_complete(
            loop.create_server(factories[name], config.get("host", "127.0.0.1"), port, ssl=ssl_ctx)))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    print("READY", flush=True)
    loop.run_forever()
    for s in servers:
        s.close()


main()
