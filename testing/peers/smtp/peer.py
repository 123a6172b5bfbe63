"""A submission server (aiosmtpd; see smtpd.py for what each listener does
and which envelope addresses it refuses).

Published: SMTP_HOST, SMTP_PORT_STARTTLS, SMTP_PORT_PLAIN, SMTPS_PORT,
SMTP_PORT_NOAUTH, SMTP_PORT_STARTTLS_REFUSED, SMTP_PORT_STARTTLS_MULTILINE,
SMTP_PORT_STARTTLS_BARE, SMTP_PORT_AUTH_FALLBACK, SMTP_PORT_XOAUTH2_ONLY,
SMTP_USER / SMTP_PASSWORD (PLAIN and LOGIN; the IMAP server's test users
with their password too), SMTP_RECEIVED_DIR (one NNNN.eml
and NNNN.json per accepted message), SMTP_LOG (the server's log, with every
RCPT and AUTH it was sent), SMTPD_SCRIPT (the server program, for tests that
run one of their own). XOAUTH2 takes the oauth section's tokens.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LISTENERS = ["starttls", "plain", "tls", "noauth", "starttls_refused", "starttls_multiline",
             "starttls_bare", "auth_fallback", "xoauth2_only"]


def start(h):
    d = h.path("smtp")
    outdir = os.path.join(d, "received")
    os.makedirs(outdir)
    ports = {name: h.free_port() for name in LISTENERS}
    config = {"cert": h.env["CERT_SERVER"], "key": h.env["KEY_SERVER"], "outdir": outdir,
              "user": "sender", "password": "sendpw",
              "token_prefix": h.env["OAUTH_TOKEN_PREFIX"], "ports": ports,
              # The IMAP server's users of the tests: one account signs in to both.
              "any_prefix": h.env["IMAP_ANY_USER_PREFIX"],
              "any_password": h.env["IMAP_ANY_USER_PASSWORD"]}
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f)
    # Debian's interpreter: aiosmtpd is a Debian package.
    proc = h.spawn("smtp", ["/usr/bin/python3", os.path.join(HERE, "smtpd.py"),
                            os.path.join(d, "config.json")])
    h.wait_line("smtp", proc, "READY")
    h.wait_greeting("smtp", proc, ports["noauth"], "220")
    h.set("SMTP_HOST", "127.0.0.1")
    h.set("SMTP_PORT_STARTTLS", ports["starttls"])
    h.set("SMTP_PORT_PLAIN", ports["plain"])
    h.set("SMTPS_PORT", ports["tls"])
    h.set("SMTP_PORT_NOAUTH", ports["noauth"])
    h.set("SMTP_PORT_STARTTLS_REFUSED", ports["starttls_refused"])
    h.set("SMTP_PORT_STARTTLS_MULTILINE", ports["starttls_multiline"])
    h.set("SMTP_PORT_STARTTLS_BARE", ports["starttls_bare"])
    h.set("SMTP_PORT_AUTH_FALLBACK", ports["auth_fallback"])
    h.set("SMTP_PORT_XOAUTH2_ONLY", ports["xoauth2_only"])
    h.set("SMTPD_SCRIPT", os.path.join(HERE, "smtpd.py"))
    h.set("SMTP_USER", config["user"])
    h.set("SMTP_PASSWORD", config["password"])
    h.set("SMTP_RECEIVED_DIR", outdir)
    h.set("SMTP_LOG", h.path("smtp.log"))
