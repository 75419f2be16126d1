#!/usr/bin/python3
"""A reader and writer of SQLCipher 4's default database format (raw 256-bit keys only), written
from the format's published description and independent of the VFS it checks.

    sqlcipher4.py decrypt <64 hex digits> <encrypted file> <plain file>
    sqlcipher4.py encrypt <64 hex digits> <plain file> <encrypted file>

The format: 4096-byte pages; the file's first 16 bytes are a random salt; the last 80 bytes of each
page hold a 16-byte IV and a 64-byte HMAC; AES-256-CBC without padding over the rest of the page
(page 1 from offset 16) under the raw key; HMAC-SHA512 over ciphertext, IV and the page number
(4 bytes, little-endian), keyed with PBKDF2-HMAC-SHA512(key, salt XOR 0x3a, 2 iterations, 32 bytes).

Exits with status 1 and a message on stderr when a page does not authenticate.
"""

import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PAGE = 4096
RESERVE = 80
IV_SIZE = 16
MAC_SIZE = 64
SALT_SIZE = 16
MAGIC = b"SQLite format 3\x00"


def hmac_key(key, salt):
    masked = bytes(b ^ 0x3A for b in salt)
    kdf = PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=masked, iterations=2)
    return kdf.derive(key)


def page_hmac(mac_key, pgno, data):
    h = hmac.HMAC(mac_key, hashes.SHA512())
    h.update(data)
    h.update(struct.pack("<I", pgno))
    return h


def decrypt(key, data):
    if len(data) == 0 or len(data) % PAGE != 0:
        raise SystemExit("the file is not a whole number of pages")
    mac_key = hmac_key(key, data[:SALT_SIZE])
    out = bytearray()
    for index in range(len(data) // PAGE):
        pgno = index + 1
        page = data[index * PAGE:(index + 1) * PAGE]
        start = SALT_SIZE if pgno == 1 else 0
        body = page[start:PAGE - RESERVE]
        iv = page[PAGE - RESERVE:PAGE - RESERVE + IV_SIZE]
        mac = page[PAGE - MAC_SIZE:]
        try:
            page_hmac(mac_key, pgno, body + iv).verify(mac)
        except InvalidSignature:
            raise SystemExit(f"page {pgno} does not authenticate")
        decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain = decryptor.update(body) + decryptor.finalize()
        if pgno == 1:
            plain = MAGIC + plain
        out += plain + bytes(RESERVE)
    return bytes(out)


def encrypt(key, data):
    if len(data) == 0 or len(data) % PAGE != 0 or data[:16] != MAGIC:
        raise SystemExit("not a SQLite database of whole pages")
    if struct.unpack(">H", data[16:18])[0] != PAGE or data[20] != RESERVE:
        raise SystemExit("the database needs 4096-byte pages with 80 reserved bytes")
    salt = os.urandom(SALT_SIZE)
    mac_key = hmac_key(key, salt)
    out = bytearray()
    for index in range(len(data) // PAGE):
        pgno = index + 1
        page = data[index * PAGE:(index + 1) * PAGE]
        start = SALT_SIZE if pgno == 1 else 0
        iv = os.urandom(IV_SIZE)
        encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        body = encryptor.update(page[start:PAGE - RESERVE]) + encryptor.finalize()
        mac = page_hmac(mac_key, pgno, body + iv).finalize()
        out += (salt if pgno == 1 else b"") + body + iv + mac
    return bytes(out)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("decrypt", "encrypt"):
        raise SystemExit(__doc__)
    key = bytes.fromhex(argv[2])
    if len(key) != 32:
        raise SystemExit("the key must be 64 hexadecimal digits")
    with open(argv[3], "rb") as f:
        data = f.read()
    result = decrypt(key, data) if argv[1] == "decrypt" else encrypt(key, data)
    with open(argv[4], "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv)
