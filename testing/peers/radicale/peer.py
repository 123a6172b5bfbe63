"""A CalDAV/CardDAV server (Radicale, plain HTTP) with htpasswd plain
passwords and owner-only rights: each user reaches only the collections
under /<user>/, the principal URL that is also the calendar and address-book
home. Failed logins are answered at once (no delay).

Published: RADICALE_URL (the server's root, no trailing slash),
RADICALE_USER / RADICALE_PASSWORD, and a second user RADICALE_OTHER_USER /
RADICALE_OTHER_PASSWORD (to be refused under the first one's home).
Collections are made by the tests (MKCALENDAR, extended MKCOL); give them
names of their own, since every test shares the one server.
"""
import os

USERS = [("alice", "alicepw"), ("bob", "bobpw")]

CONFIG = """\
[server]
hosts = 127.0.0.1:{port}

[auth]
type = htpasswd
htpasswd_filename = {dir}/users
htpasswd_encryption = plain
delay = 0

[rights]
type = owner_only

[storage]
filesystem_folder = {dir}/collections

[web]
type = none

[logging]
level = info
mask_passwords = True
"""


def start(h):
    d = h.path("radicale")
    os.makedirs(d)
    port = h.free_port()
    with open(os.path.join(d, "users"), "w") as f:
        for user, password in USERS:
            f.write("%s:%s\n" % (user, password))
    with open(os.path.join(d, "config"), "w") as f:
        f.write(CONFIG.format(port=port, dir=d))
    # Debian's interpreter: radicale is a Debian package.
    proc = h.spawn("radicale", ["/usr/bin/python3", "-m", "radicale",
                                "--config", os.path.join(d, "config")])
    h.wait_line("radicale", proc, "Radicale server ready")
    h.set("RADICALE_URL", "http://127.0.0.1:%d" % port)
    h.set("RADICALE_USER", USERS[0][0])
    h.set("RADICALE_PASSWORD", USERS[0][1])
    h.set("RADICALE_OTHER_USER", USERS[1][0])
    h.set("RADICALE_OTHER_PASSWORD", USERS[1][1])
