"""A private Dovecot IMAP server: plain and implicit-TLS listeners, the
SPECIAL-USE folders Sent, Drafts, Trash, Junk and Archive, a second namespace
of type public (kept under each user's home, so that tests running at once
never see each other's folders there), password logins from a passwd-file and XOAUTH2 / OAUTHBEARER
through the oauth section's introspection endpoint.

Published: IMAP_PORT (plain), IMAPS_PORT (implicit TLS), IMAP_HOST,
IMAP_PLAIN_HOST (a second loopback address where IMAP_PORT offers no STARTTLS),
IMAP_USER / IMAP_PASSWORD (alice) and IMAP_USER2 / IMAP_PASSWORD2 (bob),
IMAP_ANY_USER_PREFIX / IMAP_ANY_USER_PASSWORD (any user name with that prefix
logs in with that password and starts with empty folders of its own),
IMAP_PUBLIC_PREFIX, IMAP_VIRTUAL_USER_PREFIX (a user name with that prefix logs
in like the others and also sees Virtual/All, a virtual folder of the messages
of its other folders, listed \\All, which refuses to store anything),
DOVECOT_LOG (ID commands and logins are logged with the client's port as
rport=), IMAP_MAIL_DIR (each user's mail is under IMAP_MAIL_DIR/<user>),
IMAP_MBOX_USER_PREFIX (a user name with that prefix logs in like the "t-"
ones and keeps its mail in mbox files: its INBOX is the one file
IMAP_MAIL_DIR/<user>/mbox/inbox once it has stored a message, and messages
a test appends to that file are INBOX's at the next SELECT, quicker than as
many APPENDs).
A folder a test creates under the name Everything is listed \\All although
it is an ordinary folder, one under Corbeille or Later/Snoozed \\Trash.
"""
import grp
import os
import pwd
import shutil
import string
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def render(name, values):
    with open(os.path.join(HERE, name)) as f:
        return string.Template(f.read()).substitute(values)


def start(h):
    d = h.path("dovecot")
    os.makedirs(d)
    uid = os.getuid()
    # Mail may not belong to root; as root it goes to nobody.
    mail_uid, mail_gid = (65534, 65534) if uid == 0 else (uid, os.getgid())
    values = {
        "DIR": d, "CERT": h.env["CERT_SERVER"], "KEY": h.env["KEY_SERVER"],
        "PORT_IMAP": h.free_port(), "PORT_IMAPS": h.free_port(),
        "MAIL_UID": mail_uid, "MAIL_GID": mail_gid, "USER": pwd.getpwuid(uid).pw_name,
        "GROUP": grp.getgrgid(os.getgid()).gr_name,
        "ANY_PREFIX": "t-", "ANY_PASSWORD": "testpw", "VIRTUAL_PREFIX": "v-", "MBOX_PREFIX": "m-",
        "PUBLIC_PREFIX": "Public/",
        "INTROSPECT_URL": h.env["OAUTH_INTROSPECT_URL"],
    }
    conf = render("dovecot.conf.in", values)
    if uid != 0:
        conf += render("nonroot.conf.in", values)
    with open(os.path.join(d, "dovecot.conf"), "w") as f:
        f.write(conf)
    with open(os.path.join(d, "oauth2.conf.ext"), "w") as f:
        f.write(render("oauth2.conf.ext.in", values))
    for name in ("users", "nodelay-ips"):
        shutil.copy(os.path.join(HERE, name), d)
    for sub in ("mail",):
        os.makedirs(os.path.join(d, sub))
        os.chown(os.path.join(d, sub), mail_uid, mail_gid)
    # Virtual/All: every message of the user's own folders but Trash and Junk.
    os.makedirs(os.path.join(d, "virtual", "All"))
    with open(os.path.join(d, "virtual", "All", "dovecot-virtual"), "w") as f:
        f.write("*\n-Trash\n-Junk\n-Virtual/*\n-Public/*\n  all\n")
    # Checks the configuration first, so a mistake reads as one clear error.
    check = subprocess.run(["dovecot", "-n", "-c", os.path.join(d, "dovecot.conf")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if check.returncode != 0:
        raise RuntimeError("dovecot configuration: " + check.stderr)
    proc = h.spawn("dovecot", ["dovecot", "-F", "-c", os.path.join(d, "dovecot.conf")])
    h.wait_greeting("dovecot", proc, values["PORT_IMAP"], "* OK")
    h.set("IMAP_HOST", "127.0.0.1")
    h.set("IMAP_PLAIN_HOST", "127.0.0.2")
    h.set("IMAP_PORT", values["PORT_IMAP"])
    h.set("IMAPS_PORT", values["PORT_IMAPS"])
    h.set("IMAP_USER", "alice")
    h.set("IMAP_PASSWORD", "alicepw")
    h.set("IMAP_USER2", "bob")
    h.set("IMAP_PASSWORD2", "bobpw")
    h.set("IMAP_ANY_USER_PREFIX", values["ANY_PREFIX"])
    h.set("IMAP_ANY_USER_PASSWORD", values["ANY_PASSWORD"])
    h.set("IMAP_PUBLIC_PREFIX", values["PUBLIC_PREFIX"])
    h.set("IMAP_VIRTUAL_USER_PREFIX", values["VIRTUAL_PREFIX"])
    h.set("DOVECOT_LOG", h.path("dovecot.log"))
    h.set("IMAP_MAIL_DIR", os.path.join(d, "mail"))
    h.set("IMAP_MBOX_USER_PREFIX", values["MBOX_PREFIX"])
