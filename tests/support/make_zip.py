#!/usr/bin/env python3
"""Builds the ZIP fixtures of the extraction tests in a given folder.

Made by real tools: 7zz for the compression methods and encryptions, the zstd tool for
Zstandard entries, Python's zipfile for ZIP64, code-page-437 names and hostile names.
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib

out = sys.argv[1]
src = os.path.join(out, "src")
os.makedirs(os.path.join(src, "SSL"), exist_ok=True)
with open(os.path.join(src, "SSL", "setup.exe"), "wb") as f:
    f.write(b"MZ" + bytes(range(256)) * 40)
with open(os.path.join(src, "readme.txt"), "w") as f:
    f.write("hello\n" * 500)


def seven(name, *flags):
    subprocess.run(["7zz", "a", "-tzip", *flags, os.path.join(out, name), "SSL", "readme.txt"],
                   cwd=src, check=True, stdout=subprocess.DEVNULL)


for method in ["Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ"]:
    seven(f"m_{method}.zip", f"-mm={method}")
seven("zipcrypto.zip", "-pKDW@5813", "-mem=ZipCrypto")


def zstd_zip(name, files):
    """Entries compressed by the zstd tool and stored with ZIP method 93 (Zstandard)."""
    body, central = b"", b""
    for entry in files:
        data = open(os.path.join(src, entry), "rb").read()
        packed = subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True, capture_output=True).stdout
        raw = entry.encode()
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x5C21, crc, len(packed), len(data),
                            len(raw), 0) + raw + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, 93, 0, 0x5C21, crc, len(packed),
                               len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(files), len(files), len(central), len(body), 0)
    open(os.path.join(out, name), "wb").write(body + central + end)


zstd_zip("m_Zstd.zip", ["SSL/setup.exe", "readme.txt"])
seven("aes256.zip", "-pKDW@5813", "-mem=AES256")

with zipfile.ZipFile(os.path.join(out, "hostile.zip"), "w") as z:
    z.writestr("ok/first.txt", "first")
    z.writestr("../escape.txt", "x")
    z.writestr("/abs.txt", "x")
    z.writestr("C:/drive.txt", "x")
    z.writestr("\\\\server\\share.txt", "x")
    z.writestr("a/../../up.txt", "x")
    z.writestr("a/b/../fine.txt", "fine")
    z.writestr("deep/er/file.txt", "deep")

# A name without the UTF-8 flag, stored in code page 437 (0x84 is "ä").
# zipfile flags every non-ASCII name as UTF-8, so write a placeholder and put the raw
# code-page-437 byte in its place in both headers.
cp437_path = os.path.join(out, "cp437.zip")
with zipfile.ZipFile(cp437_path, "w") as z:
    z.writestr("KXse.txt", "cheese")
raw = open(cp437_path, "rb").read().replace(b"KXse.txt", b"K\x84se.txt")
open(cp437_path, "wb").write(raw)
# ZIP64 records forced on a small file.
with zipfile.ZipFile(os.path.join(out, "zip64.zip"), "w", allowZip64=True) as z:
    with z.open("big.bin", "w", force_zip64=True) as f:
        f.write(b"z" * 100000)

# A damaged entry: flip a byte in the compressed data of a deflated member.
data = bytearray(open(os.path.join(out, "m_Deflate.zip"), "rb").read())
data[200] ^= 0xFF
open(os.path.join(out, "damaged.zip"), "wb").write(data)
open(os.path.join(out, "not_a_zip.zip"), "wb").write(b"this is not a zip archive" * 10)
