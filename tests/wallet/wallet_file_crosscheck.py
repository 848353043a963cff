#!/usr/bin/env python3
"""Checks the wallet file format against an independent Argon2id and ChaCha20-Poly1305.

Usage: wallet_file_crosscheck.py <wallet_file_tool>
"""
import json
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

AD = b"vorlen wallet v2"
PASSWORD = "pässwörd 1"


def run(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True)
    fields = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    return done.returncode, fields, done.stderr.strip()


def derive(password, salt, memory_kib, passes):
    return Argon2id(salt=salt, length=32, iterations=passes, lanes=1,
                    memory_cost=memory_kib).derive(password)


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        # The program's own file, opened here.
        path = os.path.join(folder, "wallet.json")
        rc, made, err = run(tool, "create", path, PASSWORD)
        if rc != 0:
            fail("create: " + err)
        with open(path, "rb") as f:
            raw = f.read()
        file = json.loads(raw)
        if list(file) != ["version", "address", "kdf", "memory_kib", "passes", "salt", "nonce",
                          "ciphertext"]:
            fail("keys of the written file: %s" % list(file))
        if (file["version"], file["kdf"], file["memory_kib"], file["passes"]) != (
                2, "argon2id", 65536, 3):
            fail("settings of the written file: %s" % raw[:200])
        if file["address"] != made["address"]:
            fail("address of the written file")
        key = derive(PASSWORD.encode(), bytes.fromhex(file["salt"]), 65536, 3)
        plain = ChaCha20Poly1305(key).decrypt(bytes.fromhex(file["nonce"]),
                                              bytes.fromhex(file["ciphertext"]), AD)
        expected = b'{"kind":"seed","entropy":"%s"}' % made["seed"].encode()
        if plain != expected:
            fail("plaintext %r, expected %r" % (plain, expected))

        # A file written here, with a salt the program never writes.
        entropy = os.urandom(32).hex()
        rc, keys, err = run(tool, "keys", entropy)
        if rc != 0:
            fail("keys: " + err)

        def write_file(name, salt):
            nonce = os.urandom(12)
            key = derive(PASSWORD.encode(), salt, 1024, 2) if len(salt) >= 8 else os.urandom(32)
            secret = json.dumps({"kind": "seed", "entropy": entropy}).encode()
            ciphertext = ChaCha20Poly1305(key).encrypt(nonce, secret, AD)
            other = os.path.join(folder, name)
            with open(other, "w") as f:
                json.dump({"ciphertext": ciphertext.hex(), "nonce": nonce.hex(), "salt": salt.hex(),
                           "passes": 2, "memory_kib": 1024, "kdf": "argon2id",
                           "address": keys["address"], "version": 2}, f)
            return other

        rc, loaded, err = run(tool, "load", write_file("salt20.json", os.urandom(20)), PASSWORD)
        if rc != 0:
            fail("load of a 20-byte salt: " + err)
        if loaded != keys:
            fail("loaded %s, expected %s" % (loaded, keys))

        rc, _, err = run(tool, "load", write_file("salt7.json", os.urandom(7)), PASSWORD)
        if rc != 1 or err != "key derivation failed: salt is too short":
            fail("load of a 7-byte salt gave %d %r" % (rc, err))
    print("wallet file cross-check passed")


if __name__ == "__main__":
    main()
