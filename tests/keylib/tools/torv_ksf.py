#!/usr/bin/python3
"""Independent reader and writer of the key library's key store files (versions 1 and 2).

Written from the file's description, not from the library's code:
  0   32  format flag 5f64978d194f89cfa83f8ee1db013c0c88424a1cb7fcad704e4513a51446716c
  32  224 root-key block (see torv_rk.py)
  256 ... MK count records of 256 bytes:
        0 TorvMkInfo (u32 domain, u32 key id, u16 key type, u8 status, u8 origin, create, expire)
       28 u32 cipher id (7)          32 reserved (40)        72 IV (16)
       88 u32 cipher length          92 u32 plain length     96 key area (128): AES-256-CBC, PKCS#7
      224 HMAC-SHA256 (32)
Integers are big-endian, except that version 1 keeps the cipher id and the cipher length in host
order (little-endian). Key area key = RMK[0:32], HMAC key = RMK[32:64]. The HMAC covers
  version 2: info (big-endian) | plain length (big-endian) | plain key
  version 1: info (host order) | record bytes 28-71 (host order) | plain length (host order) | plain key
Bytes behind the last record are not part of the store.

  torv_ksf.py read FILE COMPONENT_HEX            -> JSON: block fields, keys with their plain bytes, checks
  torv_ksf.py write FILE VERSION COMPONENT_HEX KEYS_JSON
        KEYS_JSON: [{"domain":0,"key_id":1,"key_type":3,"status":1,"key_from":0,"key":"hex",
                     "create":[y,m,d,h,mi,s,wd],"expire":[...]}, ...]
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
import torv_rk  # noqa: E402

FLAG = bytes.fromhex("5f64978d194f89cfa83f8ee1db013c0c88424a1cb7fcad704e4513a51446716c")
RECORD = 256


def info_fields(raw, big):
    e = ">" if big else "<"
    domain, key_id, key_type = struct.unpack(e + "IIH", raw[0:10])
    status, key_from = raw[10], raw[11]
    def dt(b):
        year = struct.unpack(e + "H", b[0:2])[0]
        return [year] + list(b[2:8])
    return dict(domain=domain, key_id=key_id, key_type=key_type, status=status, key_from=key_from,
                create=dt(raw[12:20]), expire=dt(raw[20:28]))


def pack_info(k, big):
    e = ">" if big else "<"
    def dt(v):
        return struct.pack(e + "H", v[0]) + bytes(v[1:7])
    return (struct.pack(e + "IIH", k["domain"], k["key_id"], k["key_type"]) + bytes([k["status"], k["key_from"]])
            + dt(k["create"]) + dt(k["expire"]))


def read(path, component):
    data = open(path, "rb").read()
    out = dict(ok=False, errors=[], keys=[])
    if len(data) < 256 or data[:32] != FLAG:
        out["errors"].append("not a key store file")
        return out
    version = struct.unpack(">H", data[32:34])[0]
    rk = torv_rk.check(data[32:256], version, component)
    out.update(version=version, block=rk)
    if not rk["hash_ok"]:
        out["errors"].append("block hash")
    rmk = bytes.fromhex(rk["rmk"])
    end = 256 + RECORD * rk["mk_num"]
    if len(data) < end:
        out["errors"].append("short file")
        return out
    for i in range(rk["mk_num"]):
        rec = data[256 + i * RECORD: 256 + (i + 1) * RECORD]
        info = info_fields(rec[0:28], True)
        le = version == 1
        cipher_id = struct.unpack("<I" if le else ">I", rec[28:32])[0]
        cipher_len = struct.unpack("<I" if le else ">I", rec[88:92])[0]
        plain_len = struct.unpack(">I", rec[92:96])[0]
        iv = rec[72:88]
        dec = Cipher(algorithms.AES(rmk[:32]), modes.CBC(iv)).decryptor()
        padded = dec.update(rec[96:96 + cipher_len]) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        key = unpadder.update(padded) + unpadder.finalize()
        if le:
            covered = pack_info(info, False) + rec[28:72] + struct.pack("<I", plain_len) + key
        else:
            covered = rec[0:28] + struct.pack(">I", plain_len) + key
        mac_ok = hmac.compare_digest(hmac.new(rmk[32:], covered, hashlib.sha256).digest(), rec[224:256])
        filler_zero = rec[96 + cipher_len:224] == bytes(128 - cipher_len)
        info.update(key=key.hex(), plain_len=plain_len, cipher_id=cipher_id, cipher_len=cipher_len,
                    hmac_ok=mac_ok, filler_zero=filler_zero, reserved_zero=rec[32:72] == bytes(40))
        if not mac_ok or plain_len != len(key) or cipher_id != 7:
            out["errors"].append("record %d" % i)
        out["keys"].append(info)
    out["digest"] = hashlib.sha256(data[:end]).hexdigest()
    out["size"] = len(data)
    out["ok"] = not out["errors"]
    return out


def write(path, version, component, keys):
    block = bytearray(torv_rk.make(version, component))
    # the MK count and counters of the fixture block, then a fresh hash
    block[152:156] = struct.pack(">I", len(keys))
    hashed = torv_rk.host_order(bytes(block), version)[:192] if version == 1 else bytes(block[:192])
    block[192:224] = hashlib.sha256(hashed).digest()
    rk = torv_rk.check(bytes(block), version, component)
    rmk = bytes.fromhex(rk["rmk"])
    out = FLAG + bytes(block)
    for n, k in enumerate(keys):
        key = bytes.fromhex(k["key"])
        iv = hashlib.sha256(b"iv%d" % n).digest()[:16]
        padder = padding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(rmk[:32]), modes.CBC(iv)).encryptor()
        cipher = enc.update(padder.update(key) + padder.finalize()) + enc.finalize()
        le = version == 1
        head = (pack_info(k, True) + struct.pack("<I" if le else ">I", 7) + bytes(40) + iv
                + struct.pack("<I" if le else ">I", len(cipher)) + struct.pack(">I", len(key)))
        if le:
            covered = pack_info(k, False) + head[28:72] + struct.pack("<I", len(key)) + key
        else:
            covered = head[0:28] + struct.pack(">I", len(key)) + key
        mac = hmac.new(rmk[32:], covered, hashlib.sha256).digest()
        out += head + cipher + bytes(128 - len(cipher)) + mac
    with open(path, "wb") as f:
        f.write(out)
    return dict(ok=True, size=len(out), rmk=rk["rmk"], digest=hashlib.sha256(out).hexdigest())


def main(argv):
    if len(argv) == 4 and argv[1] == "read":
        result = read(argv[2], bytes.fromhex(argv[3]))
        print(json.dumps(result, sort_keys=True))
        return 0 if result["ok"] else 1
    if len(argv) == 6 and argv[1] == "write":
        print(json.dumps(write(argv[2], int(argv[3]), bytes.fromhex(argv[4]), json.loads(argv[5])), sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
