#!/usr/bin/python3
"""Independent reader and writer of the key library's master-key files, and of its master-to-agent
synchronisation messages.

Written from the formats' description, not from the library's code.

Master-key file (integers big-endian):
  0    32   flag f506efd8563fd3073fde29d789fed3ec8d48a417c7dd3dd0f3ed927d463aaa0d
  32   140  header: 0 u16 version (1|2), 2 u16 (1|2), 4 u32 cipher id (7 = AES-256-CBC),
            8 u32 PBKDF2 count (encryption key), 12 salt[16] (encryption key), 28 IV[16] (all records),
            44 zero[16], 60 u32 HMAC id (2052 = HMAC-SHA256), 64 u32 PBKDF2 count (HMAC key),
            68 salt[16] (HMAC key), 84 u32 cipher length of a record, 88 u32 record count, 92 zero[16],
            108 HMAC[32] over header bytes 0..107: as stored (version 2), or with the integers
            little-endian (version 1)
  172  count x cipher length: records, each AES-256-CBC with PKCS#7 under the encryption key and the IV
  end  32   HMAC-SHA256 under the HMAC key over all encrypted records
  Plain record (176): TorvMkInfo[28], random[16], u32 key length at 44, key at 48 (128, zero filled);
  integers big-endian in version 2, little-endian in version 1. Both keys: PBKDF2-HMAC-SHA256 of the
  password, 32 bytes.

Synchronisation message: header 12 (u16 type 0, u16 version 1, u32 msgLen = 32 + 160 x n, u32 counter),
  n records of 160 (TorvMkInfo[28], u32 key length, key[128]), then SHA-256[32] over header and records.

  torv_mkf.py read FILE PASSWORD_FILE        -> JSON: header fields, keys with their plain bytes, checks
  torv_mkf.py write FILE PASSWORD_FILE SPEC_JSON
        SPEC_JSON: {"version":2, "iterations":1000, "keys":[{"domain":0,"key_id":1,"key_type":3,
                    "status":1,"key_from":0,"key":"hex","create":[y,m,d,h,mi,s,wd],"expire":[...]}],
                    "plain_extra": 0, "count": n}
        (for odd files: plain_extra bytes are added to, or with a negative value taken from, every plain
        record; count replaces the record count of the header)
  torv_mkf.py sync-read FILE                 -> JSON: header, keys, digest check
  torv_mkf.py sync-write FILE SPEC_JSON      SPEC_JSON: {"counter":0, "keys":[...]} (as above)
The password is read from a file so that it never shows on a command line.
"""
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FLAG = bytes.fromhex("f506efd8563fd3073fde29d789fed3ec8d48a417c7dd3dd0f3ed927d463aaa0d")
HEADER = 140
PLAIN = 176


def info_fields(raw, big):
    e = ">" if big else "<"
    domain, key_id, key_type = struct.unpack(e + "IIH", raw[0:10])

    def dt(b):
        return [struct.unpack(e + "H", b[0:2])[0]] + list(b[2:8])
    return dict(domain=domain, key_id=key_id, key_type=key_type, status=raw[10], key_from=raw[11],
                create=dt(raw[12:20]), expire=dt(raw[20:28]))


def pack_info(k, big):
    e = ">" if big else "<"

    def dt(v):
        return struct.pack(e + "H", v[0]) + bytes(v[1:7])
    return (struct.pack(e + "IIH", k["domain"], k["key_id"], k["key_type"]) + bytes([k["status"], k["key_from"]])
            + dt(k["create"]) + dt(k["expire"]))


def header_ints(h, src, dst):
    """The header with its integer fields re-packed from byte order src to dst."""
    out = bytearray(h)
    for off, size in ((0, "H"), (2, "H"), (4, "I"), (8, "I"), (60, "I"), (64, "I"), (84, "I"), (88, "I")):
        n = struct.calcsize(size)
        out[off:off + n] = struct.pack(dst + size, struct.unpack(src + size, h[off:off + n])[0])
    return bytes(out)


def derive(password, salt, count):
    return hashlib.pbkdf2_hmac("sha256", password, salt, count, 32)


def read(path, password):
    data = open(path, "rb").read()
    res = dict(ok=False, size=len(data))
    if data[0:32] != FLAG or len(data) < 32 + HEADER:
        res["error"] = "flag"
        return res
    h = data[32:32 + HEADER]
    version, second, cipher_id, enc_iter = struct.unpack(">HHII", h[0:12])
    mac_id, mac_iter = struct.unpack(">II", h[60:68])
    cipher_len, count = struct.unpack(">II", h[84:92])
    res.update(version=version, second=second, cipher_id=cipher_id, mac_id=mac_id, enc_iter=enc_iter,
               mac_iter=mac_iter, cipher_len=cipher_len, count=count, enc_salt=h[12:28].hex(), iv=h[28:44].hex(),
               mac_salt=h[68:84].hex(), zero1=h[44:60] == bytes(16), zero2=h[92:108] == bytes(16))
    enc_key = derive(password, h[12:28], enc_iter)
    mac_key = derive(password, h[68:84], mac_iter)
    covered = h[0:108] if version == 2 else header_ints(h[0:108], ">", "<")
    res["header_mac_ok"] = hmac.compare_digest(hmac.new(mac_key, covered, hashlib.sha256).digest(), h[108:140])
    body = data[172:172 + count * cipher_len]
    trailer = data[172 + count * cipher_len:172 + count * cipher_len + 32]
    res["file_mac_ok"] = hmac.compare_digest(hmac.new(mac_key, body, hashlib.sha256).digest(), trailer)
    res["tail"] = len(data) - (172 + count * cipher_len + 32)
    keys = []
    randoms = []
    big = version == 2
    for i in range(count):
        c = body[i * cipher_len:(i + 1) * cipher_len]
        d = Cipher(algorithms.AES(enc_key), modes.CBC(h[28:44])).decryptor()
        padded = d.update(c) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        plain = u.update(padded) + u.finalize()
        k = info_fields(plain[0:28], big)
        key_len = struct.unpack((">" if big else "<") + "I", plain[44:48])[0]
        k["key"] = plain[48:48 + key_len].hex()
        k["rest_zero"] = plain[48 + key_len:176] == bytes(176 - 48 - key_len)
        k["plain_len"] = len(plain)
        randoms.append(plain[28:44].hex())
        keys.append(k)
    res["keys"] = keys
    res["randoms"] = randoms
    res["ok"] = res["header_mac_ok"] and res["file_mac_ok"]
    return res


def write(path, password, spec):
    version = spec.get("version", 2)
    iterations = spec.get("iterations", 1000)
    extra = spec.get("plain_extra", 0)
    keys = spec["keys"]
    big = version == 2
    enc_salt, iv, mac_salt = os.urandom(16), os.urandom(16), os.urandom(16)
    plain_len = PLAIN + extra
    cipher_len = (plain_len // 16 + 1) * 16
    h = (struct.pack(">HHII", version, 2 if version == 2 else 1, 7, iterations) + enc_salt + iv + bytes(16)
         + struct.pack(">II", 2052, iterations) + mac_salt + struct.pack(">II", cipher_len, spec.get("count", len(keys)))
         + bytes(16))
    enc_key = derive(password, enc_salt, iterations)
    mac_key = derive(password, mac_salt, iterations)
    covered = h if version == 2 else header_ints(h, ">", "<")
    h += hmac.new(mac_key, covered, hashlib.sha256).digest()
    body = b""
    for k in keys:
        key = bytes.fromhex(k["key"])
        plain = (pack_info(k, big) + os.urandom(16) + struct.pack((">" if big else "<") + "I", len(key))
                 + key + bytes(128 - len(key)) + bytes(max(extra, 0)))
        plain = plain[:plain_len]
        p = padding.PKCS7(128).padder()
        e = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
        body += e.update(p.update(plain) + p.finalize()) + e.finalize()
    out = FLAG + h + body + hmac.new(mac_key, body, hashlib.sha256).digest()
    with open(path, "wb") as f:
        f.write(out)
    return dict(ok=True, size=len(out), cipher_len=cipher_len)


def sync_read(path):
    data = open(path, "rb").read()
    res = dict(ok=False, size=len(data))
    if len(data) < 12 + 32:
        return res
    typ, ver, msg_len, counter = struct.unpack(">HHII", data[0:12])
    res.update(type=typ, version=ver, msg_len=msg_len, counter=counter)
    n = (msg_len - 32) // 160
    body = data[12:12 + n * 160]
    keys = []
    for i in range(n):
        r = body[i * 160:(i + 1) * 160]
        k = info_fields(r[0:28], True)
        key_len = struct.unpack(">I", r[28:32])[0]
        k["key"] = r[32:32 + key_len].hex()
        k["rest_zero"] = r[32 + key_len:160] == bytes(128 - key_len)
        keys.append(k)
    res["keys"] = keys
    res["digest_ok"] = hashlib.sha256(data[0:12 + n * 160]).digest() == data[12 + n * 160:12 + n * 160 + 32]
    res["exact_size"] = len(data) == 12 + msg_len
    res["ok"] = res["digest_ok"] and res["exact_size"] and typ == 0 and ver == 1
    return res


def sync_write(path, spec):
    keys = spec["keys"]
    msg = struct.pack(">HHII", 0, 1, 32 + 160 * len(keys), spec.get("counter", 0))
    for k in keys:
        key = bytes.fromhex(k["key"])
        msg += pack_info(k, True) + struct.pack(">I", len(key)) + key + bytes(128 - len(key))
    msg += hashlib.sha256(msg).digest()
    with open(path, "wb") as f:
        f.write(msg)
    return dict(ok=True, size=len(msg))


def main(argv):
    if len(argv) == 4 and argv[1] == "read":
        result = read(argv[2], open(argv[3], "rb").read())
    elif len(argv) == 5 and argv[1] == "write":
        result = write(argv[2], open(argv[3], "rb").read(), json.loads(argv[4]))
    elif len(argv) == 3 and argv[1] == "sync-read":
        result = sync_read(argv[2])
    elif len(argv) == 4 and argv[1] == "sync-write":
        result = sync_write(argv[2], json.loads(argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(result, sort_keys=True))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
