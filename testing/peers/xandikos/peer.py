"""CalDAV/CardDAV servers (Xandikos, standalone, plain HTTP on loopback).

Xandikos has no authentication of its own, so the main instance is reached
through basic_auth_proxy.py, which refuses requests without the test user's
Basic credentials (401) and passes the others on without them. Its
principal is /user/, with the calendar home /user/calendars/ and the
address-book home /user/contacts/.

Xandikos answers a multiget in time proportional to the collection's size
for every href, and serves one request at a time: the tests that sync
collections of thousands of members each get a bulk instance of their own
(no proxy), so they neither queue behind each other nor slow the others.

Published: XANDIKOS_URL (the proxy's root, no trailing slash),
XANDIKOS_TLS_URL (the same proxy over TLS, with the certificate CERT_SERVER
of the test CA),
XANDIKOS_USER / XANDIKOS_PASSWORD, XANDIKOS_DIR (the data folder, where
XANDIKOS_SEED, the path of seed.py, writes members straight into a
collection, and where the proxy looks for the markers that make a
collection's REPORTs fail), XANDIKOS_FAILING_USER (the user, with the same
password, whose REPORTs to a marked collection fail), and for each bulk
instance N (1 to 3) XANDIKOS_BULK_URL_N and XANDIKOS_BULK_DIR_N.
"""
import os
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
USER = ("carol", "carolpw")
BULK_INSTANCES = 3


def spawn_xandikos(h, name):
    data = h.path(name)
    port = h.free_port()
    # Debian's xandikos runs on Debian's interpreter (its shebang).
    proc = h.spawn(name, ["/usr/bin/xandikos", "-d", data, "--defaults",
                          "-l", "127.0.0.1", "-p", str(port)])
    return proc, port, data


def wait_http(h, name, proc, url):
    """Waits until url answers with any HTTP status."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        h._check_alive(name, proc)
        try:
            urllib.request.urlopen(url, timeout=2).close()
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s: no answer on %s\n%s" % (name, url, h.tail(name)))


def start(h):
    servers = [("xandikos", *spawn_xandikos(h, "xandikos"))]
    for n in range(1, BULK_INSTANCES + 1):
        servers.append(("xandikos_bulk_%d" % n, *spawn_xandikos(h, "xandikos_bulk_%d" % n)))
    for name, proc, port, _ in servers:
        wait_http(h, name, proc, "http://127.0.0.1:%d/" % port)

    _, _, main_port, main_data = servers[0]
    proxy_port = h.free_port()
    tls_port = h.free_port()
    proxy = h.spawn("xandikos_proxy", [sys.executable, os.path.join(HERE, "basic_auth_proxy.py"),
                                       str(proxy_port), str(main_port), main_data, USER[0], USER[1],
                                       str(tls_port), h.env["CERT_SERVER"], h.env["KEY_SERVER"]])
    h.wait_line("xandikos_proxy", proxy, "READY")
    h.set("XANDIKOS_URL", "http://127.0.0.1:%d" % proxy_port)
    h.set("XANDIKOS_TLS_URL", "https://127.0.0.1:%d" % tls_port)
    h.set("XANDIKOS_USER", USER[0])
    h.set("XANDIKOS_PASSWORD", USER[1])
    h.set("XANDIKOS_FAILING_USER", USER[0] + "-failing")
    h.set("XANDIKOS_DIR", main_data)
    h.set("XANDIKOS_SEED", os.path.join(HERE, "seed.py"))
    for n, (_, _, port, data) in enumerate(servers[1:], start=1):
        h.set("XANDIKOS_BULK_URL_%d" % n, "http://127.0.0.1:%d" % port)
        h.set("XANDIKOS_BULK_DIR_%d" % n, data)
