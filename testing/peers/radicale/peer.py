"""CalDAV/CardDAV servers (Radicale, plain HTTP) with htpasswd plain
passwords and owner-only rights: each user reaches only the collections
under /<user>/, the principal URL that is also the calendar and address-book
home, made at the user's first request. Failed logins are answered at once
(no delay).

Three instances share one users file, which Radicale reads at every login:
a test may add a user of its own (a home no other test lists) by appending
a line "name:password". The main instance serves every test; each bulk one
serves one test that fills a collection of thousands of members, whose
upload and first listing hold Radicale's storage lock for many seconds:
two such tests on one instance would wait on each other past the client's
time-out.

Published: RADICALE_URL (the server's root, no trailing slash),
RADICALE_USER / RADICALE_PASSWORD, a second user RADICALE_OTHER_USER /
RADICALE_OTHER_PASSWORD (to be refused under the first one's home),
RADICALE_USERS_FILE, RADICALE_BULK_URL_1 and RADICALE_BULK_URL_2.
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
htpasswd_filename = {users}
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


def spawn_radicale(h, name, users):
    d = h.path(name)
    os.makedirs(d)
    port = h.free_port()
    with open(os.path.join(d, "config"), "w") as f:
        f.write(CONFIG.format(port=port, dir=d, users=users))
    # Debian's interpreter: radicale is a Debian package.
    proc = h.spawn(name, ["/usr/bin/python3", "-m", "radicale", "--config", os.path.join(d, "config")])
    return proc, port


def start(h):
    users = h.path("radicale-users")
    with open(users, "w") as f:
        for user, password in USERS:
            f.write("%s:%s\n" % (user, password))
    names = ("radicale", "radicale_bulk_1", "radicale_bulk_2")
    servers = [(name, *spawn_radicale(h, name, users)) for name in names]
    for name, proc, _ in servers:
        h.wait_line(name, proc, "Radicale server ready")
    port = servers[0][2]
    h.set("RADICALE_URL", "http://127.0.0.1:%d" % port)
    for n in (1, 2):
        h.set("RADICALE_BULK_URL_%d" % n, "http://127.0.0.1:%d" % servers[n][2])
    h.set("RADICALE_USERS_FILE", users)
    h.set("RADICALE_USER", USERS[0][0])
    h.set("RADICALE_PASSWORD", USERS[0][1])
    h.set("RADICALE_OTHER_USER", USERS[1][0])
    h.set("RADICALE_OTHER_PASSWORD", USERS[1][1])
