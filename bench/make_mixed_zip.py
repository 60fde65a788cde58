#!/usr/bin/env python3
"""Writes a ZIP of about SIZE_MIB MiB of mixed files: text, random bytes (stored), small files.

usage: make_mixed_zip.py OUT.zip SIZE_MIB
"""
import os
import random
import sys
import zipfile

out, size_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(5813)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))) for _ in range(4000)]
written = 0
index = 0
with zipfile.ZipFile(out, "w") as z:
    while written < size_mib * 1048576:
        kind = index % 4
        if kind == 0:  # incompressible, stored
            data = os.urandom(8 * 1048576)
            z.writestr(f"bin/blob{index}.bin", data, zipfile.ZIP_STORED)
        elif kind == 1:  # text, deflated
            data = (" ".join(rng.choice(words) for _ in range(1200000))).encode()[: 8 * 1048576]
            z.writestr(f"docs/text{index}.txt", data, zipfile.ZIP_DEFLATED, compresslevel=6)
        elif kind == 2:  # many small files
            data = b""
            for k in range(200):
                small = (" ".join(rng.choice(words) for _ in range(300))).encode()
                z.writestr(f"small/{index}/f{k}.cfg", small, zipfile.ZIP_DEFLATED)
                data += small
        else:  # half-compressible binary
            data = bytes(rng.getrandbits(4) for _ in range(2 * 1048576)) * 2
            z.writestr(f"lib/mixed{index}.dll", data, zipfile.ZIP_DEFLATED, compresslevel=6)
        written += len(data)
        index += 1
