#!/usr/bin/python3
"""Small TLS listeners on 127.0.0.1, one port per certificate, for the
certificate-verification tests.

usage: tls_servers.py PORT:CERT:KEY ...

After a completed handshake a client is greeted with "* OK tls listener"
and the connection is held until the client closes it (at most 10 s).
Prints READY once every port listens; stops on SIGTERM.
"""
import signal
import socket
import ssl
import sys
import threading


def serve_client(conn):
    with conn:
        conn.settimeout(10)
        try:
            conn.do_handshake()
            conn.sendall(b"* OK tls listener\r\n")
            while conn.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass  # the client refused our certificate, as these tests expect


def serve(listener, ctx):
    while True:
        raw, _ = listener.accept()
        conn = ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=serve_client, args=(conn,), daemon=True).start()


def main(specs):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for spec in specs:
        port, cert, key = spec.split(":", 2)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        listener = socket.create_server(("127.0.0.1", int(port)))
        threading.Thread(target=serve, args=(listener, ctx), daemon=True).start()
    print("READY", flush=True)
    signal.pause()


if __name__ == "__main__":
    main(sys.argv[1:])
