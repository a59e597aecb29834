#!/usr/bin/python3
"""Writes the seed corpora of the data-protection fuzz targets from tests/keylib/data/gilp_kat.txt
(texts and files the independent tool made under the fuzz host's key), plus damaged variants that
once mattered: lengths whose 32-bit sums wrap, huge iteration counts, oversized and unknown records.
Run it from anywhere:  fuzz/gen_gilp_seeds.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KAT = os.path.join(HERE, "..", "tests", "keylib", "data", "gilp_kat.txt")


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def with_u32(data, at, value):
    return data[:at] + struct.pack(">I", value) + data[at + 4:]


def main():
    vectors = []
    for line in open(KAT):
        parts = line.split()
        if not parts or parts[0] in ("#", "mk"):
            continue
        fields = dict(p.split("=", 1) for p in parts[1:])
        vectors.append((parts[0], fields))
    hexb = lambda s: b"" if s == "-" else bytes.fromhex(s)
    for kind, f in vectors:
        if kind == "text" and f["plain"] != "-" and len(f["plain"]) == 32:
            t = hexb(f["text"])
            name = "c%s-h%s" % (f["cipher"], f["hmac"])
            put("gilp_cipher_text", name, t)
            if f["cipher"] == "7" and f["hmac"] == "2052":
                put("gilp_cipher_text", "cipherlen-wraps", with_u32(t, 56, 0xFFFFFFF0))
                put("gilp_cipher_text", "hmac-iterations-huge", with_u32(t, 68 + 32 + 16, 0x7FFFFFFF))
                put("gilp_cipher_text", "67-bytes", t[:67])
                put("gilp_hmac_text", "from-cipher-text", t[100:])
        elif kind == "hmac":
            t = hexb(f["text"])
            put("gilp_hmac_text", "a%s-i%s" % (f["alg"], f["iter"]), t)
            if f["alg"] == "2052" and f["iter"] == "1":
                put("gilp_hmac_text", "iterations-huge", with_u32(t, 16, 0x7FFFFFFF))
                put("gilp_hmac_text", "109-bytes", t + bytes(109 - len(t)))
        elif kind == "file" and len(f["plain"]) <= 2 * 4096:
            data = hexb(f["file"])
            name = "c%s-h%s-%d" % (f["cipher"], f["hmac"], len(hexb(f["plain"])))
            put("gilp_encrypted_file", name, data)
            if f["cipher"] == "7" and name.endswith("-4096"):
                third = 8 + 84 + 8 + 112
                put("gilp_encrypted_file", "record-over-4304", with_u32(data, third + 4, 4305))
                put("gilp_encrypted_file", "record-tag-5", with_u32(data, third, 5))
                put("gilp_encrypted_file", "truncated-head", data[:third + 4])
        elif kind == "pwd":
            t = hexb(f["text"])
            if f["iter"] == "1000":
                put("gilp_password_text", "a%s" % f["alg"], t)
                put("gilp_password_text", "derived-wraps", with_u32(t, 28, 0xFFFFFFF0))
                put("gilp_password_text", "iterations-over-cap", with_u32(t, 8, 100001))
            elif f["iter"] != "100000":
                put("gilp_password_text", "a%s-i%s" % (f["alg"], f["iter"]), t)


if __name__ == "__main__":
    main()
