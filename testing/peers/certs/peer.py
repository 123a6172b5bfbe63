"""Test certificate authorities and server certificates, made fresh per run
with the openssl command (EC keys: a whole set takes a fraction of a second).

Published: CA_FILE (the test CA every good certificate chains to) and, for
each certificate below, CERT_<NAME> and KEY_<NAME> (upper case).
"""
import os
import subprocess

LOOPBACK_SAN = "DNS:localhost,IP:127.0.0.1,IP:::1"

# name: (issuer, subjectAltName, (not before, not after) or None for now + 2 years)
CERTS = {
    "server": ("ca", LOOPBACK_SAN, None),
    "expired": ("ca", LOOPBACK_SAN, ("20200101000000Z", "20210101000000Z")),
    "notyet": ("ca", LOOPBACK_SAN, ("20980101000000Z", "20990101000000Z")),
    "selfsigned": (None, LOOPBACK_SAN, None),
    "unknownca": ("otherca", LOOPBACK_SAN, None),
    "wronghost": ("ca", "DNS:wrong.example", None),
    "dnsonly": ("ca", "DNS:localhost", None),
    "wildcard": ("ca", "DNS:*.peers.test", None),
    "partialwildcard": ("ca", "DNS:mail*.peers.test", None),
    # The server's address in a test's network namespace (net_namespace.h).
    "namespace": ("ca", "IP:10.213.7.2", None),
}

CA_CONF = """[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
"""


def openssl(*args, env=None):
    subprocess.run(["openssl", *args], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def new_key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o644)  # test keys, read by service users


def make_ca(d, name, cn):
    ca_dir = os.path.join(d, name)
    os.makedirs(ca_dir)
    key = os.path.join(ca_dir, "ca.key")
    new_key(key)
    openssl("req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", os.path.join(ca_dir, "ca.crt"))
    open(os.path.join(ca_dir, "index.txt"), "w").close()
    with open(os.path.join(ca_dir, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(ca_dir, "ca.conf"), "w") as f:
        f.write(CA_CONF.format(dir=ca_dir))
    return ca_dir


def make_cert(d, name, issuer, san, validity):
    key = os.path.join(d, name + ".key")
    crt = os.path.join(d, name + ".crt")
    new_key(key)
    if issuer is None:
        openssl("req", "-x509", "-new", "-key", key, "-sha256", "-days", "730", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=" + san, "-out", crt)
        return key, crt
    csr = os.path.join(d, name + ".csr")
    openssl("req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr)
    ca_dir = os.path.join(d, issuer)
    dates = ["-startdate", validity[0], "-enddate", validity[1]] if validity else ["-days", "730"]
    openssl("ca", "-batch", "-notext", "-config", os.path.join(ca_dir, "ca.conf"),
            "-cert", os.path.join(ca_dir, "ca.crt"), "-keyfile", os.path.join(ca_dir, "ca.key"),
            "-extensions", "server_ext", "-in", csr, "-out", crt, *dates,
            env=dict(os.environ, SAN=san))
    return key, crt


def start(h):
    d = h.path("certs")
    os.makedirs(d)
    os.chmod(d, 0o755)
    ca_dir = make_ca(d, "ca", "Orvane Test CA")
    make_ca(d, "otherca", "Unknown Test CA")
    h.set("CA_FILE", os.path.join(ca_dir, "ca.crt"))
    for name, (issuer, san, validity) in CERTS.items():
        key, crt = make_cert(d, name, issuer, san, validity)
        h.set("CERT_" + name.upper(), crt)
        h.set("KEY_" + name.upper(), key)
