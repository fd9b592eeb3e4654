"""Test certificates, made at test time with the `openssl` command: a test CA and a server
certificate it signed for 127.0.0.1 and localhost, plus an unrelated CA that trusts nothing
the stand-in presents (to show that an untrusted server is refused).

    pki = make_test_pki(folder)   # reuses what an earlier call left in `folder`
    pki.ca_file, pki.cert_file, pki.key_file, pki.other_ca_file
"""

import os
import subprocess
from dataclasses import dataclass


@dataclass
class TestPki:
    ca_file: str
    cert_file: str
    key_file: str
    other_ca_file: str


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
             "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def make_test_pki(folder):
    os.makedirs(folder, exist_ok=True)
    pki = TestPki(ca_file=os.path.join(folder, "ca.pem"),
                  cert_file=os.path.join(folder, "server.pem"),
                  key_file=os.path.join(folder, "server.key"),
                  other_ca_file=os.path.join(folder, "other-ca.pem"))
    if all(os.path.exists(p) for p in (pki.ca_file, pki.cert_file, pki.key_file,
                                       pki.other_ca_file)):
        return pki
    _make_ca(folder, "ca", "/CN=Content Cache Test CA")
    _make_ca(folder, "other-ca", "/CN=Unrelated Test CA")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
             cwd=folder)
    return pki
