"""Test certificate authority of the simulator, made fresh at every start with the openssl command.

The CA file (ca.pem) is what a test hands to the plug-in (ost.conf "CA_FILE"). Each appliance gets
a server certificate signed by it whose subject alternative names are the appliance's management
addresses (IP entries). other-ca.pem is a second CA that signed nothing, for tests that expect
verification to fail.
"""

import os
import subprocess

OPENSSL = "openssl"
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


def _run(args, cwd):
    proc = subprocess.run([OPENSSL] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.strip()))


def make_ca(directory, name, common_name):
    """Writes <name>.pem and <name>.key; returns the certificate's path."""
    _run(["req", "-x509", "-new", "-nodes"] + EC_KEY +
         ["-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
          "-subj", "/CN=" + common_name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    os.chmod(os.path.join(directory, name + ".key"), 0o600)
    return os.path.join(directory, name + ".pem")


def make_server_cert(directory, ca_name, name, addresses):
    """Certificate for the given IP addresses; returns (certificate path, key path)."""
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        if addresses:
            f.write("subjectAltName=" + ",".join("IP:" + a for a in addresses) + "\n")
    _run(["req", "-new", "-nodes"] + EC_KEY +
         ["-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name], directory)
    os.chmod(os.path.join(directory, name + ".key"), 0o600)
    _run(["x509", "-req", "-in", name + ".csr", "-CA", ca_name + ".pem", "-CAkey", ca_name + ".key",
          "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"],
         directory)
    return os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
