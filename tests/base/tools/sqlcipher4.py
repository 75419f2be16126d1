#!/usr/bin/python3
"""A reader and writer of SQLCipher 4's default database format (raw 256-bit keys only), written
from the format's published description and independent of the VFS it checks.

    sqlcipher4.py decrypt <64 hex digits> <encrypted file> <plain file>
    sqlcipher4.py encrypt <64 hex digits> <plain file> <encrypted file>
    sqlcipher4.py wal-apply <64 hex digits> <encrypted file> <its write-ahead log>
    sqlcipher4.py wal-write <64 hex digits> <encrypted file> <plain file> <write-ahead log to write>
    sqlcipher4.py journal-rollback <64 hex digits> <encrypted file> <its rollback journal>

The format: 4096-byte pages; the file's first 16 bytes are a random salt; the last 80 bytes of each
page hold a 16-byte IV and a 64-byte HMAC; AES-256-CBC without padding over the rest of the page
(page 1 from offset 16) under the raw key; HMAC-SHA512 over ciphertext, IV and the page number
(4 bytes, little-endian), keyed with PBKDF2-HMAC-SHA512(key, salt XOR 0x3a, 2 iterations, 32 bytes).

A write-ahead log and a rollback journal hold page images encrypted the same way, bound to their
page numbers, and their checksums cover the ciphertext: wal-apply copies the committed frames of a
log left by a crash into the database (as a checkpoint does), wal-write writes a log that brings an
encrypted database to the content of a plain one (as a crash before a checkpoint leaves it), and
journal-rollback plays a hot journal back into the database.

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


def encrypt(key, data, salt=None):
    if len(data) == 0 or len(data) % PAGE != 0 or data[:16] != MAGIC:
        raise SystemExit("not a SQLite database of whole pages")
    if struct.unpack(">H", data[16:18])[0] != PAGE or data[20] != RESERVE:
        raise SystemExit("the database needs 4096-byte pages with 80 reserved bytes")
    salt = salt or os.urandom(SALT_SIZE)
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


WAL_HEADER = 32
FRAME_HEADER = 24
FRAME = FRAME_HEADER + PAGE
JOURNAL_MAGIC = bytes([0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7])


def wal_checksum(big_endian, data, s1, s2):
    words = struct.unpack((">" if big_endian else "<") + "%dI" % (len(data) // 4), data)
    for i in range(0, len(words), 2):
        s1 = (s1 + words[i] + s2) & 0xFFFFFFFF
        s2 = (s2 + words[i + 1] + s1) & 0xFFFFFFFF
    return s1, s2


def authenticate(mac_key, pgno, page):
    start = SALT_SIZE if pgno == 1 else 0
    try:
        page_hmac(mac_key, pgno, page[start:PAGE - MAC_SIZE]).verify(page[PAGE - MAC_SIZE:])
    except InvalidSignature:
        raise SystemExit(f"page {pgno} does not authenticate")


def wal_apply(key, db_path, wal_path):
    with open(db_path, "rb") as f:
        db = bytearray(f.read())
    with open(wal_path, "rb") as f:
        wal = f.read()
    mac_key = hmac_key(key, db[:SALT_SIZE])
    magic, _, page_size, _, salt1, salt2, c1, c2 = struct.unpack(">8I", wal[:WAL_HEADER])
    if magic & ~1 != 0x377F0682 or page_size != PAGE:
        raise SystemExit("not a write-ahead log of 4096-byte pages")
    big_endian = magic & 1 == 1
    if wal_checksum(big_endian, wal[:24], 0, 0) != (c1, c2):
        raise SystemExit("the log header does not hold")
    s1, s2 = c1, c2
    committed, pages, size = 0, {}, 0
    pending = {}
    offset = WAL_HEADER
    while offset + FRAME <= len(wal):
        header = wal[offset:offset + FRAME_HEADER]
        page = wal[offset + FRAME_HEADER:offset + FRAME]
        pgno, truncate, f1, f2, k1, k2 = struct.unpack(">6I", header)
        s1, s2 = wal_checksum(big_endian, header[:8], s1, s2)
        s1, s2 = wal_checksum(big_endian, page, s1, s2)
        if (f1, f2) != (salt1, salt2) or (k1, k2) != (s1, s2) or pgno == 0:
            break
        authenticate(mac_key, pgno, page)
        pending[pgno] = page
        if truncate != 0:
            committed += 1
            pages.update(pending)
            pending = {}
            size = truncate
        offset += FRAME
    for pgno, page in pages.items():
        if pgno <= size:
            end = pgno * PAGE
            if len(db) < end:
                db += bytes(end - len(db))
            db[end - PAGE:end] = page
    if committed:
        del db[size * PAGE:]
    with open(db_path, "wb") as f:
        f.write(db)
    print(committed)


def wal_write(key, db_path, plain_path, wal_path):
    with open(db_path, "rb") as f:
        salt = f.read(SALT_SIZE)
    with open(plain_path, "rb") as f:
        plain = f.read()
    encrypted = encrypt(key, plain, salt)
    salt1, salt2 = struct.unpack(">2I", os.urandom(8))
    header = struct.pack(">6I", 0x377F0682, 3007000, PAGE, 0, salt1, salt2)
    s1, s2 = wal_checksum(False, header, 0, 0)
    out = bytearray(header + struct.pack(">2I", s1, s2))
    count = len(encrypted) // PAGE
    for index in range(count):
        pgno = index + 1
        page = encrypted[index * PAGE:(index + 1) * PAGE]
        first = struct.pack(">2I", pgno, count if pgno == count else 0)
        s1, s2 = wal_checksum(False, first, s1, s2)
        s1, s2 = wal_checksum(False, page, s1, s2)
        out += first + struct.pack(">4I", salt1, salt2, s1, s2) + page
    with open(wal_path, "wb") as f:
        f.write(out)


def journal_sum(nonce, page):
    total = nonce
    for i in range(PAGE - 200, 0, -200):
        total += page[i]
    return total & 0xFFFFFFFF


def journal_rollback(key, db_path, journal_path):
    with open(db_path, "rb") as f:
        db = bytearray(f.read())
    with open(journal_path, "rb") as f:
        journal = f.read()
    mac_key = hmac_key(key, db[:SALT_SIZE])
    offset, original_size, restored = 0, None, 0
    while offset + 28 <= len(journal) and journal[offset:offset + 8] == JOURNAL_MAGIC:
        records, nonce, size, sector, page_size = struct.unpack(">5I", journal[offset + 8:offset + 28])
        if page_size != PAGE:
            raise SystemExit("not a journal of 4096-byte pages")
        if original_size is None:
            original_size = size
            if records in (0, 0xFFFFFFFF):
                records = (len(journal) - sector) // (PAGE + 8)
        offset += sector
        for _ in range(records):
            if offset + 8 + PAGE > len(journal):
                break
            pgno = struct.unpack(">I", journal[offset:offset + 4])[0]
            page = journal[offset + 4:offset + 4 + PAGE]
            stored = struct.unpack(">I", journal[offset + 4 + PAGE:offset + 8 + PAGE])[0]
            offset += 8 + PAGE
            if journal_sum(nonce, page) != stored:
                raise SystemExit(f"the record of page {pgno} does not hold")
            authenticate(mac_key, pgno, page)
            if pgno <= original_size:
                db[(pgno - 1) * PAGE:pgno * PAGE] = page
                restored += 1
        offset = (offset + sector - 1) // sector * sector
    if original_size is not None:
        del db[original_size * PAGE:]
    with open(db_path, "wb") as f:
        f.write(db)
    print(restored)


def main(argv):
    commands = {"decrypt": 5, "encrypt": 5, "wal-apply": 5, "wal-write": 6, "journal-rollback": 5}
    if len(argv) < 2 or commands.get(argv[1]) != len(argv):
        raise SystemExit(__doc__)
    key = bytes.fromhex(argv[2])
    if len(key) != 32:
        raise SystemExit("the key must be 64 hexadecimal digits")
    if argv[1] == "wal-apply":
        return wal_apply(key, argv[3], argv[4])
    if argv[1] == "wal-write":
        return wal_write(key, argv[3], argv[4], argv[5])
    if argv[1] == "journal-rollback":
        return journal_rollback(key, argv[3], argv[4])
    with open(argv[3], "rb") as f:
        data = f.read()
    result = decrypt(key, data) if argv[1] == "decrypt" else encrypt(key, data)
    with open(argv[4], "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv)
