#!/usr/bin/python3
"""Independent reader and writer of the key library's data-protection texts and files.

Written from the formats' description, not from the library's code. All integers big-endian.

Work key = PBKDF2-HMAC-SHA256(master key, 16-byte salt, iterations, n): n is the cipher's key length
(16 for ids 5, 8, 10, 11; 32 for 7 and 9), and 128 for an HMAC.

Cipher text:
   0 version 1 | 4 hmacFlag | 8 domain | 12 cipher id | 16 key id | 20 iterations 1 | 24 salt (16)
  40 IV (16; 12 used by GCM, the rest zero) | 56 cipherLen | 60 reserved (8) | 68 cipher bytes
  then, when hmacFlag is 1, an HMAC text over the PLAIN text.
  Cipher ids: 5 AES-128-CBC, 7 AES-256-CBC, 10 SM4-CBC (PKCS#7 padding), 11 SM4-CTR.
HMAC text:
   0 version 1 | 4 domain | 8 HMAC id | 12 key id | 16 iterations | 20 salt (16) | 36 reserved (8)
  44 MAC (32, 48, 64 for ids 2052, 2053, 2054 = HMAC-SHA256, -384, -512)
Encrypted file: records of u32 tag, u32 length, value:
  1 file header (84): flag (32) | version 1 | plain block 4096 | cipher block 4304 | encryption time (8)
    | two source date-times (8 each) | reserved (16); a date-time is u16 year, then month, day, hour,
    minute, second, weekday bytes
  2 stream header (112): the cipher header (60, cipherLen 0) | reserved (8) | the HMAC attribute
    header (36, the first 36 bytes of an HMAC text) when the stream has an HMAC | reserved (8)
  3 cipher bytes (one record per 4096 plain bytes, plus the final block)
  4 the MAC over the plain text (HMAC streams) or the 16-byte tag (GCM, ids 8 and 9); absent otherwise
Password text:
   0 version 1 | 4 PBKDF2 id (3076, 3077, 3078 = SHA-256, -384, -512) | 8 iterations | 12 salt (16)
  28 derived length | 32 reserved (8) | 40 PBKDF2(password, salt, iterations, derived length)

  gilp.py open-text MK DOMAIN TEXT                  -> JSON {ok, plain, key_id, cipher, hmac, error}
  gilp.py verify-hmac MK DOMAIN DATA TEXT            -> JSON {ok, key_id, alg, error}
  gilp.py open-file MK DOMAIN PATH                   -> JSON {ok, records, plain_len, plain_sha256, ...}
  gilp.py verify-pwd PASSWORD TEXT                   -> JSON {ok, error}
  gilp.py make-text MK DOMAIN KEY_ID CIPHER HMAC PLAIN SALT IV HMAC_SALT     -> hex text
  gilp.py make-hmac MK DOMAIN KEY_ID HMAC DATA SALT ITERATIONS              -> hex text
  gilp.py make-file MK DOMAIN KEY_ID CIPHER HMAC PLAIN_PATH OUT_PATH SALT IV HMAC_SALT
  gilp.py make-pwd ALG ITERATIONS SALT PASSWORD DERIVED_LEN                  -> hex text
  gilp.py batch FILE      runs the commands of FILE (one per line, arguments separated by blanks) and
                          prints one output line per command
Byte arguments are hexadecimal ("-" for none); MK is the master key's plain bytes.
"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

FILE_FLAG = bytes.fromhex("7f113abe8418200de0452f613d34d516319977746fee6d76c892c473f0179687")
CIPHERS = {  # id: (kind, key length, IV length)
    5: ("aes-cbc", 16, 16), 7: ("aes-cbc", 32, 16), 8: ("gcm", 16, 12), 9: ("gcm", 32, 12),
    10: ("sm4-cbc", 16, 16), 11: ("sm4-ctr", 16, 16),
}
HMACS = {2052: "sha256", 2053: "sha384", 2054: "sha512"}
PBKDF2 = {3076: "sha256", 3077: "sha384", 3078: "sha512"}


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def work_key(mk, salt, iterations, n):
    return hashlib.pbkdf2_hmac("sha256", mk, salt, iterations, n)


def block_cipher(alg, key, iv):
    kind = CIPHERS[alg][0]
    if kind == "aes-cbc":
        return Cipher(algorithms.AES(key), modes.CBC(iv))
    if kind == "sm4-cbc":
        return Cipher(algorithms.SM4(key), modes.CBC(iv))
    return Cipher(algorithms.SM4(key), modes.CTR(iv))


def encrypt(alg, key, iv, plain):
    if CIPHERS[alg][0] == "sm4-ctr":
        e = block_cipher(alg, key, iv).encryptor()
        return e.update(plain) + e.finalize()
    p = padding.PKCS7(128).padder()
    e = block_cipher(alg, key, iv).encryptor()
    return e.update(p.update(plain) + p.finalize()) + e.finalize()


def decrypt(alg, key, iv, data):
    d = block_cipher(alg, key, iv).decryptor()
    out = d.update(data) + d.finalize()
    if CIPHERS[alg][0] == "sm4-ctr":
        return out
    u = padding.PKCS7(128).unpadder()
    return u.update(out) + u.finalize()


def cipher_header(raw):
    version, flag, domain, alg, key_id, iterations = struct.unpack(">6I", raw[0:24])
    return dict(version=version, hmac_flag=flag, domain=domain, cipher=alg, key_id=key_id, iterations=iterations,
                salt=raw[24:40], iv=raw[40:56], cipher_len=struct.unpack(">I", raw[56:60])[0])


def pack_cipher_header(domain, key_id, alg, hmac_flag, salt, iv, cipher_len):
    iv_field = iv[:CIPHERS[alg][2]].ljust(16, b"\0")
    return struct.pack(">6I", 1, hmac_flag, domain, alg, key_id, 1) + salt + iv_field + struct.pack(">I", cipher_len)


def hmac_attr(raw):
    version, domain, alg, key_id, iterations = struct.unpack(">5I", raw[0:20])
    return dict(version=version, domain=domain, alg=alg, key_id=key_id, iterations=iterations, salt=raw[20:36])


def pack_hmac_attr(domain, key_id, alg, salt, iterations=1):
    return struct.pack(">5I", 1, domain, alg, key_id, iterations) + salt


def mac_of(mk, attr, data):
    wk = work_key(mk, attr["salt"], attr["iterations"], 128)
    return hmac.new(wk, data, HMACS[attr["alg"]]).digest()


def verify_hmac_text(mk, domain, data, text):
    a = hmac_attr(text)
    if a["domain"] != domain:
        return False, "domain"
    n = hashlib.new(HMACS[a["alg"]]).digest_size
    if len(text) < 44 + n:
        return False, "short"
    return hmac.compare_digest(mac_of(mk, a, data), text[44:44 + n]), "mac"


def open_text(mk, domain, text):
    h = cipher_header(text)
    out = dict(ok=False, key_id=h["key_id"], cipher=h["cipher"], hmac=0)
    if h["domain"] != domain or h["version"] != 1 or h["iterations"] != 1:
        out["error"] = "header"
        return out
    alg = h["cipher"]
    wk = work_key(mk, h["salt"], 1, CIPHERS[alg][1])
    data = text[68:68 + h["cipher_len"]]
    plain = decrypt(alg, wk, h["iv"], data)
    out["plain"] = plain.hex() or "-"
    if h["hmac_flag"] == 1:
        tail = text[68 + h["cipher_len"]:]
        out["hmac"] = hmac_attr(tail)["alg"]
        ok, why = verify_hmac_text(mk, domain, plain, tail)
        if not ok:
            out["error"] = why
            return out
    out["ok"] = True
    return out


def make_text(mk, domain, key_id, alg, hmac_alg, plain, salt, iv, hmac_salt):
    wk = work_key(mk, salt, 1, CIPHERS[alg][1])
    iv_used = iv[:CIPHERS[alg][2]]
    ct = encrypt(alg, wk, iv_used.ljust(16, b"\0"), plain)
    text = pack_cipher_header(domain, key_id, alg, 1 if hmac_alg else 0, salt, iv_used, len(ct)) + bytes(8) + ct
    if hmac_alg:
        text += make_hmac(mk, domain, key_id, hmac_alg, plain, hmac_salt, 1)
    return text


def make_hmac(mk, domain, key_id, alg, data, salt, iterations):
    attr = pack_hmac_attr(domain, key_id, alg, salt, iterations)
    return attr + bytes(8) + mac_of(mk, hmac_attr(attr), data)


def records(data):
    out, at = [], 0
    while at + 8 <= len(data):
        tag, n = struct.unpack(">II", data[at:at + 8])
        out.append((tag, data[at + 8:at + 8 + n]))
        at += 8 + n
    return out


def open_file(mk, domain, path):
    recs = records(open(path, "rb").read())
    res = dict(ok=False, records=[[t, len(v)] for t, v in recs])
    if len(recs) < 2 or recs[0][0] != 1 or recs[1][0] != 2 or recs[0][1][:32] != FILE_FLAG:
        res["error"] = "layout"
        return res
    fh = recs[0][1]
    version, plain_block, cipher_block = struct.unpack(">III", fh[32:44])
    res.update(version=version, plain_block=plain_block, cipher_block=cipher_block,
               time=[struct.unpack(">H", fh[44:46])[0]] + list(fh[46:52]))
    sh = recs[1][1]
    h = cipher_header(sh)
    alg = h["cipher"]
    body = b"".join(v for t, v in recs[2:] if t == 3)
    tail = [v for t, v in recs[2:] if t == 4]
    wk = work_key(mk, h["salt"], h["iterations"], CIPHERS[alg][1])
    if CIPHERS[alg][0] == "gcm":
        if not tail:
            res["error"] = "no tag"
            return res
        plain = AESGCM(wk).decrypt(h["iv"][:12], body + tail[0], None)
    else:
        plain = decrypt(alg, wk, h["iv"], body)
        if h["hmac_flag"] == 1:
            attr = hmac_attr(sh[68:104])
            if not tail or not hmac.compare_digest(mac_of(mk, attr, plain), tail[0]):
                res["error"] = "mac"
                return res
    res.update(ok=True, plain_len=len(plain), plain_sha256=hashlib.sha256(plain).hexdigest(), key_id=h["key_id"])
    return res


def make_file(mk, domain, key_id, alg, hmac_alg, plain, salt, iv, hmac_salt):
    now = struct.pack(">H", 2026) + bytes([1, 2, 3, 4, 5, 5])
    fh = FILE_FLAG + struct.pack(">III", 1, 4096, 4304) + now + bytes(16) + bytes(16)
    gcm = CIPHERS[alg][0] == "gcm"
    with_hmac = 1 if hmac_alg else 0
    sh = pack_cipher_header(domain, key_id, alg, with_hmac, salt, iv[:CIPHERS[alg][2]], 0) + bytes(8)
    sh += (pack_hmac_attr(domain, key_id, hmac_alg, hmac_salt) if with_hmac and not gcm else bytes(36)) + bytes(8)
    out = struct.pack(">II", 1, len(fh)) + fh + struct.pack(">II", 2, len(sh)) + sh
    wk = work_key(mk, salt, 1, CIPHERS[alg][1])
    if gcm:
        sealed = AESGCM(wk).encrypt(iv[:12], plain, None)
        body, tag = sealed[:-16], sealed[-16:]
    else:
        body = encrypt(alg, wk, iv[:16], plain)
        tag = mac_of(mk, hmac_attr(pack_hmac_attr(domain, key_id, hmac_alg, hmac_salt)), plain) if with_hmac else b""
    for at in range(0, len(body), 4096):
        piece = body[at:at + 4096]
        out += struct.pack(">II", 3, len(piece)) + piece
    if tag:
        out += struct.pack(">II", 4, len(tag)) + tag
    return out


def make_pwd(alg, iterations, salt, password, derived_len):
    derived = hashlib.pbkdf2_hmac(PBKDF2[alg], password, salt, iterations, derived_len)
    return struct.pack(">III", 1, alg, iterations) + salt + struct.pack(">I", derived_len) + bytes(8) + derived


def verify_pwd(password, text):
    version, alg, iterations = struct.unpack(">III", text[0:12])
    salt, n = text[12:28], struct.unpack(">I", text[28:32])[0]
    if version != 1 or alg not in PBKDF2 or not 1 <= iterations <= 100000 or len(text) < 40 + n:
        return dict(ok=False, error="header")
    derived = hashlib.pbkdf2_hmac(PBKDF2[alg], password, salt, iterations, n)
    return dict(ok=hmac.compare_digest(derived, text[40:40 + n]), alg=alg, iterations=iterations, derived_len=n)


def main(argv):
    cmd = argv[1]
    if cmd == "batch":
        for line in open(argv[2]):
            if line.strip():
                main([argv[0]] + line.split())
    elif cmd == "open-text":
        print(json.dumps(open_text(unhex(argv[2]), int(argv[3]), unhex(argv[4]))))
    elif cmd == "verify-hmac":
        ok, why = verify_hmac_text(unhex(argv[2]), int(argv[3]), unhex(argv[4]), unhex(argv[5]))
        a = hmac_attr(unhex(argv[5]))
        print(json.dumps(dict(ok=ok, key_id=a["key_id"], alg=a["alg"], error="" if ok else why)))
    elif cmd == "open-file":
        print(json.dumps(open_file(unhex(argv[2]), int(argv[3]), argv[4])))
    elif cmd == "verify-pwd":
        print(json.dumps(verify_pwd(unhex(argv[2]), unhex(argv[3]))))
    elif cmd == "make-text":
        mk, domain, key_id, alg, hmac_alg = unhex(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6])
        print(make_text(mk, domain, key_id, alg, hmac_alg, unhex(argv[7]), unhex(argv[8]), unhex(argv[9]),
                        unhex(argv[10])).hex())
    elif cmd == "make-hmac":
        print(make_hmac(unhex(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), unhex(argv[6]), unhex(argv[7]),
                        int(argv[8])).hex())
    elif cmd == "make-file":
        plain = open(argv[7], "rb").read()
        data = make_file(unhex(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]), plain,
                         unhex(argv[9]), unhex(argv[10]), unhex(argv[11]))
        open(argv[8], "wb").write(data)
    elif cmd == "make-pwd":
        print(make_pwd(int(argv[2]), int(argv[3]), unhex(argv[4]), unhex(argv[5]), int(argv[6])).hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
