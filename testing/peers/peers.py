#!/usr/bin/python3
"""Loopback peer servers for the integration tests.

usage: peers.py start ENV_FILE   start every peer; write their ports and paths to ENV_FILE
       peers.py stop ENV_FILE    stop every process a start left behind and remove its files

Everything a run makes lives in one fresh directory under /tmp (PEERS_DIR in
the env file). Every process started is recorded in PEERS_DIR/pids, which is
all `stop` needs, so a half-finished start or a crashed test run is cleaned
up the same way. Only 127.0.0.1 is ever listened on or connected to.

A peer is a folder here holding peer.py with a function start(h), where h is
the Harness below; SECTIONS lists them in the order they start (later ones
may use what earlier ones put into h.env).
"""
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = ["certs", "tls", "oauth", "dovecot", "smtp", "radicale", "xandikos"]
STOP_GRACE_SECONDS = 10


class Harness:
    def __init__(self, env_file):
        self.env_file = env_file
        self.dir = tempfile.mkdtemp(prefix="orvane-peers.")
        # Service users (dovecot, nobody) must reach files under here.
        os.chmod(self.dir, 0o755)
        os.makedirs(self.path("pids"))
        self.env = {}
        self._ports = set()
        self.set("PEERS_DIR", self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def set(self, key, value):
        """Publishes a value to the tests; the file is rewritten at once so
        that `stop` finds PEERS_DIR even when a later section fails."""
        self.env[key] = str(value)
        tmp = self.env_file + ".tmp"
        with open(tmp, "w") as f:
            for k in sorted(self.env):
                f.write("%s=%s\n" % (k, self.env[k]))
        os.replace(tmp, self.env_file)

    def free_port(self):
        while True:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in self._ports:
                self._ports.add(port)
                return port

    def spawn(self, name, argv, cwd=None):
        """Starts a server in its own process group, output to NAME.log."""
        log = open(self.path(name + ".log"), "wb")
        proc = subprocess.Popen(argv, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        with open(self.path("pids", name), "w") as f:
            f.write("%d %s\n" % (proc.pid, start_time(proc.pid)))
        return proc

    def wait_line(self, name, proc, text, timeout=10):
        """Waits until the server's log holds a line containing text."""
        deadline = time.monotonic() + timeout
        log = self.path(name + ".log")
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                if text.encode() in f.read():
                    return
            self._check_alive(name, proc)
            time.sleep(0.02)
        raise RuntimeError("%s: no %r within %ss\n%s" % (name, text, timeout, self.tail(name)))

    def wait_greeting(self, name, proc, port, prefix, timeout=10):
        """Waits until a connection to port is greeted with a line starting
        with prefix (a listening socket alone may not be ready yet)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._check_alive(name, proc)
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    if s.makefile("rb").readline().startswith(prefix.encode()):
                        return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("%s: no greeting on port %d within %ss\n%s"
                           % (name, port, timeout, self.tail(name)))

    def _check_alive(self, name, proc):
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s\n%s" % (name, proc.returncode, self.tail(name)))

    def tail(self, name):
        try:
            with open(self.path(name + ".log"), "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""


def start_time(pid):
    """The kernel's start time of pid, to tell our process from a later one
    that happens to reuse its number."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return ""


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def gone(pid):
    # A zombie has finished; whoever adopted it reaps it in its own time.
    return state(pid) in ("", "Z")


def read_env(env_file):
    env = {}
    with open(env_file) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


def our_processes(peers_dir):
    pids = []
    pid_dir = os.path.join(peers_dir, "pids")
    for name in sorted(os.listdir(pid_dir)) if os.path.isdir(pid_dir) else []:
        with open(os.path.join(pid_dir, name)) as f:
            fields = f.read().split()
        if len(fields) == 2 and fields[0].isdigit():
            pid = int(fields[0])
            if start_time(pid) == fields[1] and not gone(pid):
                pids.append(pid)
    return pids


def signal_group(pid, sig):
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        pass


def stop(env_file):
    if not os.path.exists(env_file):
        return
    peers_dir = read_env(env_file).get("PEERS_DIR", "")
    if peers_dir.startswith(os.path.join(tempfile.gettempdir(), "orvane-peers.")):
        pids = our_processes(peers_dir)
        for pid in pids:
            signal_group(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_GRACE_SECONDS
        while time.monotonic() < deadline and not all(gone(p) for p in pids):
            time.sleep(0.02)
        for pid in pids:
            if not gone(pid):
                signal_group(pid, signal.SIGKILL)
        shutil.rmtree(peers_dir, ignore_errors=True)
    os.remove(env_file)


def load_section(name):
    spec = importlib.util.spec_from_file_location("peer_" + name, os.path.join(HERE, name, "peer.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def start(env_file):
    stop(env_file)  # leftovers of an interrupted run
    h = Harness(os.path.abspath(env_file))
    try:
        for name in SECTIONS:
            load_section(name).start(h)
    except BaseException as e:
        sys.stderr.write("peers: start failed: %s\n" % e)
        stop(env_file)
        return 1
    print("peers: ready in %s" % h.dir)
    return 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "start":
        return start(argv[2])
    stop(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
