#!/usr/bin/python3
"""Independent reader and writer of the plug-in's session file lines, given the key store.

A session line is the lowercase hexadecimal text of one cipher text of the key library, written
from the format's description (big-endian integers):
  0  u32 version 1        4 u32 hmacFlag 1      8 u32 domain         12 u32 cipher id 7 (AES-256-CBC)
  16 u32 key id           20 u32 iterations 1   24 salt (16)         40 IV (16)
  56 u32 cipher length    60 reserved (8)       68 cipher bytes (PKCS#7)
  then the HMAC text over the plain text:
  0  u32 version 1        4 u32 domain          8 u32 HMAC id 2052  12 u32 key id
  16 u32 iterations 1     20 salt (16)          36 reserved (8)      44 HMAC-SHA256 (32)
Work keys are PBKDF2-HMAC-SHA256 over the master key's bytes with the text's salt and 1
iteration: 32 bytes for the cipher, 128 bytes for the HMAC. A new text uses the domain's active
master key of key type 3. The plain line is "<key> <device id> <token> <cookie>".

  torv_session.py decrypt STORE COMPONENT_HEX DOMAIN HEXLINE     -> JSON {"ok", "plain", "key_id", ...}
  torv_session.py read STORE COMPONENT_HEX DOMAIN SESSION_FILE   -> JSON {"lines": [plain or null, ...]}
  torv_session.py encrypt STORE COMPONENT_HEX DOMAIN PLAIN       -> the hexadecimal line
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torv_ksf  # noqa: E402

CIPHER_AES256_CBC = 7
HMAC_SHA256 = 2052


def work_key(master, salt, length):
    return hashlib.pbkdf2_hmac("sha256", master, salt, 1, length)


def master_keys(store, component):
    result = torv_ksf.read(store, component)
    if not result["ok"]:
        raise ValueError("key store: %s" % ", ".join(result["errors"]))
    return result["keys"]


def decrypt(keys, domain, data):
    if len(data) < 68:
        raise ValueError("short text")
    version, hmac_flag, text_domain, alg, key_id, iters = struct.unpack(">6I", data[0:24])
    salt, iv = data[24:40], data[40:56]
    cipher_len = struct.unpack(">I", data[56:60])[0]
    if version != 1 or hmac_flag != 1 or iters != 1 or alg != CIPHER_AES256_CBC:
        raise ValueError("header")
    if text_domain != domain:
        raise ValueError("domain %d" % text_domain)
    if cipher_len == 0 or 68 + cipher_len > len(data):
        raise ValueError("cipher length")
    match = [k for k in keys if k["domain"] == text_domain and k["key_id"] == key_id]
    if not match:
        raise ValueError("no master key %d/%d" % (text_domain, key_id))
    master = bytes.fromhex(match[0]["key"])
    dec = Cipher(algorithms.AES(work_key(master, salt, 32)), modes.CBC(iv)).decryptor()
    padded = dec.update(data[68:68 + cipher_len]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(padded) + unpadder.finalize()
    mac_text = data[68 + cipher_len:]
    if len(mac_text) < 76:
        raise ValueError("HMAC text")
    m_version, m_domain, m_alg, m_key_id, m_iters = struct.unpack(">5I", mac_text[0:20])
    m_salt = mac_text[20:36]
    m_match = [k for k in keys if k["domain"] == m_domain and k["key_id"] == m_key_id]
    if m_domain != domain or m_alg != HMAC_SHA256 or not m_match:
        raise ValueError("HMAC header")
    mac = hmac.new(work_key(bytes.fromhex(m_match[0]["key"]), m_salt, 128), plain, hashlib.sha256).digest()
    if not hmac.compare_digest(mac, mac_text[44:76]):
        raise ValueError("HMAC")
    return plain, key_id


def encrypt(keys, domain, plain):
    active = [k for k in keys if k["domain"] == domain and k["status"] == 1 and k["key_type"] == 3]
    if not active:
        raise ValueError("no active master key in domain %d" % domain)
    key = active[0]
    master = bytes.fromhex(key["key"])
    salt, iv, m_salt = os.urandom(16), os.urandom(16), os.urandom(16)
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(work_key(master, salt, 32)), modes.CBC(iv)).encryptor()
    cipher = enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()
    header = struct.pack(">6I", 1, 1, domain, CIPHER_AES256_CBC, key["key_id"], 1) + salt + iv
    header += struct.pack(">I", len(cipher)) + bytes(8)
    mac = hmac.new(work_key(master, m_salt, 128), plain, hashlib.sha256).digest()
    mac_text = struct.pack(">5I", 1, domain, HMAC_SHA256, key["key_id"], 1) + m_salt + bytes(8) + mac
    return (header + cipher + mac_text).hex()


def main(argv):
    if len(argv) != 6 or argv[1] not in ("decrypt", "read", "encrypt"):
        print(__doc__, file=sys.stderr)
        return 2
    keys = master_keys(argv[2], bytes.fromhex(argv[3]))
    domain = int(argv[4])
    if argv[1] == "encrypt":
        print(encrypt(keys, domain, argv[5].encode()))
        return 0
    if argv[1] == "decrypt":
        try:
            plain, key_id = decrypt(keys, domain, bytes.fromhex(argv[5]))
        except ValueError as e:
            print(json.dumps({"ok": False, "error": str(e)}))
            return 1
        print(json.dumps({"ok": True, "plain": plain.decode("latin-1"), "key_id": key_id}, sort_keys=True))
        return 0
    lines = []
    with open(argv[5], "r") as f:
        for line in f.read().split("\n")[:-1]:
            try:
                lines.append(decrypt(keys, domain, bytes.fromhex(line))[0].decode("latin-1"))
            except ValueError:
                lines.append(None)
    print(json.dumps({"lines": lines}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
