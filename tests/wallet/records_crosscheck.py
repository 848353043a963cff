#!/usr/bin/env python3
"""Checks the records file format against an independent SHA3-256 and ChaCha20-Poly1305.

Usage: records_crosscheck.py <wallet_file_tool>
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

AD = b"vorlen wallet records v1"
TAG = b"vrl_wallet_records"


def run(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True)
    return done.returncode, done.stdout, done.stderr.decode().strip()


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def key_of(spend_hex):
    return hashlib.sha3_256(struct.pack("<Q", len(TAG)) + TAG + bytes.fromhex(spend_hex)).digest()


def quoted(text):
    """A JSON string as the program writes it: only '"', '\\' and control bytes are escaped."""
    out = '"'
    for c in text:
        if c in '"\\':
            out += "\\" + c
        elif ord(c) < 0x20:
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return out + '"'


def main():
    tool = sys.argv[1]
    rc, out, err = run(tool, "keys", os.urandom(32).hex())
    if rc != 0:
        fail("keys: " + err)
    spend = dict(line.split(" ", 1) for line in out.decode().splitlines())["spend"]
    key = key_of(spend)

    with tempfile.TemporaryDirectory() as folder:
        # The program's own file, opened here.
        path = os.path.join(folder, "wallet.records")
        txid, row = os.urandom(32).hex(), os.urandom(32).hex()
        to = "V" + "x" * 94
        first, second = "ff" * 32, "00" * 32
        notes = {first: 'a "quote", a \\ and\nlines\x01 \u00e9 \U0001f600', second: "rent"}
        rc, _, err = run(tool, "records-write", path, spend, txid, row, to,
                         "18446744073709551615", "12000", "1700000000",
                         first, notes[first], second, notes[second])
        if rc != 0:
            fail("records-write: " + err)
        with open(path, "rb") as f:
            raw = f.read()
        plain = ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], AD)
        expected = ('{"payments":[{"txid":%s,"id":%s,"to":%s,"amount":18446744073709551615,'
                    '"fee":12000,"time":1700000000}],"notes":{%s:%s,%s:%s}}' % (
                        quoted(txid), quoted(row), quoted(to), quoted(second),
                        quoted(notes[second]), quoted(first), quoted(notes[first])))
        if plain != expected.encode():
            fail("plaintext %r, expected %r" % (plain, expected.encode()))

        def seal(name, body):
            nonce = os.urandom(12)
            other = os.path.join(folder, name)
            with open(other, "wb") as f:
                f.write(nonce + ChaCha20Poly1305(key).encrypt(nonce, body, AD))
            return other

        # A body written here is read back as the same content.
        body = ('{"payments":[],"notes":{"%s":"from python \\u00e9\\n"}}' % second).encode()
        rc, out, err = run(tool, "records-read", seal("python.records", body), spend)
        want = ('{"payments":[],"notes":{"%s":"from python \u00e9\\u000a"}}' % second).encode()
        if rc != 0 or out != want:
            fail("records-read of a python body gave %d %r %r" % (rc, out, err))

        # A repeated "notes" is refused as damage.
        repeated = seal("repeated.records", b'{"payments":[],"notes":{},"notes":{}}')
        rc, _, err = run(tool, "records-read", repeated, spend)
        if rc != 1 or not err.startswith(repeated + " is damaged: duplicate field `notes`"):
            fail("records-read of a repeated notes key gave %d %r" % (rc, err))
    print("records file cross-check passed")


if __name__ == "__main__":
    main()
