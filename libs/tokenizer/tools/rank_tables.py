#!/usr/bin/env python3
"""Turns one rank module of the js-tiktoken package into the compact table the tokenizer carries
(<table>.bin), and a header naming the table's digest (<table>.bin.h).

Table layout (integers little-endian):
  b"KVTK" 1                      magic and format version (one byte)
  u32 n, n bytes                 the pre-tokenisation pattern as the package writes it (JS syntax)
  u32 k, then k times:           special tokens, in the package's order
      u32 rank, u32 n, n bytes
  u32 m, then m times:           ordinary tokens by rank 0 .. m-1
      u8 n (1..255), n bytes
"""
import base64
import hashlib
import json
import struct
import sys


def read_module(path):
    text = open(path, encoding="utf-8").read()
    start, end = text.index("{"), text.rindex("}") + 1
    return json.loads(text[start:end])


def ranks_of(bpe_ranks):
    ranks = {}
    for line in filter(None, bpe_ranks.split("\n")):
        fields = line.split(" ")
        offset = int(fields[1], 10)
        for i, token in enumerate(fields[2:]):
            ranks[offset + i] = base64.b64decode(token, validate=True)
    return ranks


def main(src, dst):
    module = read_module(src)
    ranks = ranks_of(module["bpe_ranks"])
    count = max(ranks) + 1
    if sorted(ranks) != list(range(count)):
        sys.exit(f"{src}: ranks are not dense")
    out = bytearray(b"KVTK\x01")
    pattern = module["pat_str"].encode("utf-8")
    out += struct.pack("<I", len(pattern)) + pattern
    specials = list(module["special_tokens"].items())
    out += struct.pack("<I", len(specials))
    for text, rank in specials:
        raw = text.encode("utf-8")
        out += struct.pack("<II", rank, len(raw)) + raw
    out += struct.pack("<I", count)
    for rank in range(count):
        token = ranks[rank]
        if not 0 < len(token) < 256:
            sys.exit(f"{src}: token {rank} has {len(token)} bytes")
        out += bytes([len(token)]) + token
    with open(dst, "wb") as f:
        f.write(out)
    # The source that includes the table with .incbin also includes this header, so that a compiler
    # cache sees a changed table as a changed input.
    with open(dst + ".h", "w", encoding="ascii") as f:
        f.write(f"// Generated: sha256 of {dst.rsplit('/', 1)[-1]}: {hashlib.sha256(out).hexdigest()}\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: rank_tables.py <ranks module .js> <table .bin>")
    main(sys.argv[1], sys.argv[2])
