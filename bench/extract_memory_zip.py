#!/usr/bin/env python3
"""Writes a ZIP of about SIZE_MIB MiB quickly, for the extraction's peak memory: per 16 MiB a
stored random entry of 8 MiB, a deflated text of 8 MiB and 200 small deflated files, so that
the entry count grows with the size as in the mixed archive.

usage: extract_memory_zip.py OUT.zip SIZE_MIB
"""
import os
import random
import sys
import zipfile

out, size_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(5813)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
block = " ".join(rng.choice(words) for _ in range(200000)).encode()
written = 0
index = 0
with zipfile.ZipFile(out, "w", allowZip64=True) as z:
    while written < size_mib * 1048576:
        z.writestr(f"bin/blob{index}.bin", os.urandom(8 * 1048576), zipfile.ZIP_STORED)
        text = (block * (8 * 1048576 // len(block) + 1))[: 8 * 1048576]
        z.writestr(f"docs/text{index}.txt", text, zipfile.ZIP_DEFLATED, compresslevel=1)
        for k in range(200):
            at = rng.randrange(len(block) - 2000)
            z.writestr(f"small/{index}/f{k}.cfg", block[at : at + 2000], zipfile.ZIP_DEFLATED)
        written += 16 * 1048576 + 200 * 2000
        index += 1
