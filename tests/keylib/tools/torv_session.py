#!/usr/bin/python3
"""Independent reader and writer of the plug-in's session file lines, given the key store.

A session line is the lowercase hexadecimal text of one cipher text of the key library (AES-256-CBC,
id 7, with an HMAC-SHA256 text, id 2052, over the plain text; see gilp.py for the layout). The
master key is the one the text's header names by domain and key id, read from the key store file
with torv_ksf.py; a new line uses the domain's active master key of key type 3. The plain line is
"<key> <device id> <token> <cookie>".

  torv_session.py decrypt STORE COMPONENT_HEX DOMAIN HEXLINE     -> JSON {"ok", "plain", "key_id" | "error"}
  torv_session.py read STORE COMPONENT_HEX DOMAIN SESSION_FILE   -> JSON {"lines": [plain or null, ...]}
  torv_session.py encrypt STORE COMPONENT_HEX DOMAIN PLAIN       -> the hexadecimal line
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gilp  # noqa: E402
import torv_ksf  # noqa: E402

CIPHER_AES256_CBC = 7
HMAC_SHA256 = 2052


def master_keys(store, component):
    result = torv_ksf.read(store, component)
    if not result["ok"]:
        raise SystemExit("key store: %s" % ", ".join(result["errors"]))
    return result["keys"]


def master_key(keys, domain, key_id):
    for k in keys:
        if k["domain"] == domain and k["key_id"] == key_id:
            return bytes.fromhex(k["key"])
    raise ValueError("no master key %d/%d" % (domain, key_id))


def decrypt(keys, domain, text):
    if len(text) < 68:
        raise ValueError("short text")
    header = gilp.cipher_header(text)
    if header["cipher"] != CIPHER_AES256_CBC or header["hmac_flag"] != 1:
        raise ValueError("not a session line")
    if header["cipher_len"] == 0 or 68 + header["cipher_len"] > len(text):
        raise ValueError("cipher length")
    mk = master_key(keys, header["domain"], header["key_id"])
    result = gilp.open_text(mk, domain, text)
    if not result["ok"]:
        raise ValueError(result.get("error", "text"))
    return bytes.fromhex(result["plain"]) if result["plain"] != "-" else b"", header["key_id"]


def encrypt(keys, domain, plain):
    active = [k for k in keys if k["domain"] == domain and k["status"] == 1 and k["key_type"] == 3]
    if not active:
        raise ValueError("no active master key in domain %d" % domain)
    key = active[0]
    text = gilp.make_text(bytes.fromhex(key["key"]), domain, key["key_id"], CIPHER_AES256_CBC, HMAC_SHA256, plain,
                          os.urandom(16), os.urandom(16), os.urandom(16))
    return text.hex()


def main(argv):
    if len(argv) != 6 or argv[1] not in ("decrypt", "read", "encrypt"):
        print(__doc__, file=sys.stderr)
        return 2
    keys = master_keys(argv[2], bytes.fromhex(argv[3]))
    domain = int(argv[4])
    if argv[1] == "encrypt":
        print(encrypt(keys, domain, argv[5].encode()))
        return 0

    def one(line):
        try:
            return decrypt(keys, domain, bytes.fromhex(line))
        except (ValueError, KeyError, struct.error) as e:  # bad hex, padding, header, MAC
            return None, str(e)

    if argv[1] == "decrypt":
        plain, key_id = one(argv[5])
        if plain is None:
            print(json.dumps({"ok": False, "error": key_id}))
            return 1
        print(json.dumps({"ok": True, "plain": plain.decode("latin-1"), "key_id": key_id}, sort_keys=True))
        return 0
    with open(argv[5], "r") as f:
        lines = [one(line)[0] for line in f.read().split("\n")[:-1]]
    print(json.dumps({"lines": [p.decode("latin-1") if p is not None else None for p in lines]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
