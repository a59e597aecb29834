#!/usr/bin/python3
"""Independent reader and writer of the key library's 224-byte root-key block.

Written from the block's description, not from the library's code:
  0 u16 version (1, 2, 3)     2 u16 reserved (0)        4 create date-time (8)   12 expire date-time (8)
 20 u32 rmkIter              24 material A (32)        56 material B (32)       88 reserved (32, zero)
120 salt (32)               152 u32 MK count          156 u32 update counter   160 u32 MK record length
164 u32 shared-MK counter   168 reserved (24, zero)   192 SHA-256 of bytes 0-191
A date-time is u16 year, then month, day, hour, minute, second, weekday as one byte each.
In a file every integer is big-endian, except that version 1 keeps bytes 156-167 in host order
(little-endian here); the hash covers the big-endian block for versions 2 and 3 and the host-order
block for version 1. Root master key = PBKDF2-HMAC-SHA256(A xor B xor component, salt, rmkIter, 64).

  torv_rk.py check FILE VERSION COMPONENT_HEX [OFFSET]   -> JSON with the fields, "hash_ok" and "rmk"
  torv_rk.py make FILE VERSION COMPONENT_HEX             -> writes a block with fixed contents, prints JSON
"""
import datetime
import hashlib
import json
import struct
import sys

SIZE = 224


def parse_dt(raw, big):
    year = struct.unpack(">H" if big else "<H", raw[0:2])[0]
    month, day, hour, minute, second, weekday = raw[2:8]
    return dict(year=year, month=month, day=day, hour=hour, minute=minute, second=second, weekday=weekday)


def pack_dt(dt, big):
    return struct.pack(">H" if big else "<H", dt["year"]) + bytes(
        [dt["month"], dt["day"], dt["hour"], dt["minute"], dt["second"], dt["weekday"]])


def host_order(block, version):
    """The block with every integer in host order (little-endian), as the version-1 hash sees it."""
    b = bytearray(block)
    def swap(off, size):
        b[off:off + size] = b[off:off + size][::-1]
    for off, size in ((0, 2), (2, 2), (4, 2), (12, 2), (20, 4), (152, 4)):
        swap(off, size)
    if version != 1:
        for off in (156, 160, 164):
            swap(off, 4)
    return bytes(b)


def rmk(a, b, component, salt, iters):
    key = bytes(x ^ y ^ z for x, y, z in zip(a, b, component))
    return hashlib.pbkdf2_hmac("sha256", key, salt, iters, 64)


def check(block, version, component):
    if len(block) < SIZE:
        return dict(ok=False, error="short block")
    block = block[:SIZE]
    ver = struct.unpack(">H", block[0:2])[0]
    reserved0 = struct.unpack(">H", block[2:4])[0]
    create, expire = parse_dt(block[4:12], True), parse_dt(block[12:20], True)
    rmk_iter, mk_num = struct.unpack(">I", block[20:24])[0], struct.unpack(">I", block[152:156])[0]
    tail = "<III" if version == 1 else ">III"
    update, rec_len, shared = struct.unpack(tail, block[156:168])
    hashed = host_order(block, version)[:192] if version == 1 else block[:192]
    hash_ok = hashlib.sha256(hashed).digest() == block[192:224]
    def date(dt):
        return datetime.date(dt["year"], dt["month"], dt["day"])
    validity = (date(expire) - date(create)).days
    weekday_ok = date(create).isoweekday() == create["weekday"] and date(expire).isoweekday() == expire["weekday"]
    a, b, salt = block[24:56], block[56:88], block[120:152]
    return dict(
        ok=hash_ok and ver == version and reserved0 == 0 and mk_num <= 4096
        and block[88:120] == bytes(32) and block[168:192] == bytes(24),
        version=ver, reserved0=reserved0, create=create, expire=expire, validity_days=validity,
        weekday_ok=weekday_ok, rmk_iter=rmk_iter, mk_num=mk_num, update_num=update, mk_record_len=rec_len,
        shared_update_num=shared, hash_ok=hash_ok, material_a=a.hex(), material_b=b.hex(), salt=salt.hex(),
        reserved_zero=block[88:120] == bytes(32) and block[168:192] == bytes(24),
        rmk=rmk(a, b, component, salt, rmk_iter).hex())


def make(version, component):
    create = dict(year=2025, month=12, day=31, hour=23, minute=59, second=58, weekday=3)
    expire = dict(year=2035, month=12, day=29, hour=23, minute=59, second=58, weekday=6)
    a = hashlib.sha256(b"\x01fixture-a").digest()
    b = hashlib.sha256(b"\x02fixture-b").digest()
    salt = hashlib.sha256(b"fixture-salt").digest()
    rmk_iter, mk_num, update, rec_len, shared = 1000, 3, 0x01020304, 0, 0x0A0B0C0D
    tail = "<III" if version == 1 else ">III"
    block = (struct.pack(">HH", version, 0) + pack_dt(create, True) + pack_dt(expire, True)
             + struct.pack(">I", rmk_iter) + a + b + bytes(32) + salt + struct.pack(">I", mk_num)
             + struct.pack(tail, update, rec_len, shared) + bytes(24))
    hashed = host_order(block + bytes(32), version)[:192] if version == 1 else block
    block += hashlib.sha256(hashed).digest()
    assert len(block) == SIZE
    return block


def main(argv):
    if len(argv) >= 5 and argv[1] == "check":
        offset = int(argv[5]) if len(argv) > 5 else 0
        with open(argv[2], "rb") as f:
            data = f.read()[offset:]
        result = check(data, int(argv[3]), bytes.fromhex(argv[4]))
        print(json.dumps(result, sort_keys=True))
        return 0 if result.get("ok") else 1
    if len(argv) == 5 and argv[1] == "make":
        block = make(int(argv[3]), bytes.fromhex(argv[4]))
        with open(argv[2], "wb") as f:
            f.write(block)
        print(json.dumps(check(block, int(argv[3]), bytes.fromhex(argv[4])), sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
