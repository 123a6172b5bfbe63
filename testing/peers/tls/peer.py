"""TLS listeners presenting each test certificate (see certs/peer.py).

Published: TLS_PORT_<NAME> for every certificate.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = ["server", "expired", "notyet", "selfsigned", "unknownca", "wronghost",
         "dnsonly", "wildcard", "partialwildcard"]


def start(h):
    specs = []
    for name in NAMES:
        port = h.free_port()
        h.set("TLS_PORT_" + name.upper(), port)
        specs.append("%d:%s:%s" % (port, h.env["CERT_" + name.upper()], h.env["KEY_" + name.upper()]))
    proc = h.spawn("tls", [sys.executable, os.path.join(HERE, "tls_servers.py"), *specs])
    h.wait_line("tls", proc, "READY")
