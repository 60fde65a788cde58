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


def patch_names(path, replacements):
    """Replaces placeholder name bytes in both headers of each entry (lengths must match)."""
    raw = open(path, "rb").read()
    for placeholder, name in replacements:
        assert len(placeholder) == len(name) and raw.count(placeholder) == 2, placeholder
        raw = raw.replace(placeholder, name)
    open(path, "wb").write(raw)


def rewrite_directory(path, order, same_header=None):
    """Rewrites the central directory with its records in `order`; `same_header` (i, j) points
    record i at the local header of record j."""
    data = open(path, "rb").read()
    end_at = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[end_at + 12:end_at + 20])
    directory, records, at = data[offset:offset + size], [], 0
    while at < len(directory):
        n, e, c = struct.unpack("<HHH", directory[at + 28:at + 34])
        records.append(bytearray(directory[at:at + 46 + n + e + c]))
        at += 46 + n + e + c
    records = [records[i] for i in order]
    if same_header:
        i, j = same_header
        records[i][42:46] = records[j][42:46]
    new_directory = b"".join(records)
    end = bytearray(data[end_at:])
    end[8:16] = struct.pack("<HHI", len(records), len(records), len(new_directory))
    open(path, "wb").write(data[:offset] + new_directory + bytes(end))


# Non-ASCII names as 7zz writes them (always flagged UTF-8), plain and AES-encrypted, with an
# empty non-ASCII folder.
names = os.path.join(out, "names")
os.makedirs(os.path.join(names, "Ordner"), exist_ok=True)
os.makedirs(os.path.join(names, "Ärger", "leer"), exist_ok=True)
with open(os.path.join(names, "Ordner", "Übersicht.txt"), "w") as f:
    f.write("Übersicht")
for archive, flags in [("names_7zz.zip", []), ("names_7zz_aes.zip", ["-pKDW@5813", "-mem=AES256"])]:
    subprocess.run(["7zz", "a", "-tzip", *flags, os.path.join(out, archive), "Ordner", "Ärger"],
                   cwd=names, check=True, stdout=subprocess.DEVNULL)

# Python's zipfile: a flagged name, an unflagged code-page-437 name (0x81 is "ü") and an
# unflagged name whose bytes happen to form valid UTF-8 (still code page 437: "Gr├╝├ƒe.txt").
names_py = os.path.join(out, "names_python.zip")
with zipfile.ZipFile(names_py, "w") as z:
    z.writestr("Ordner/Übersicht.txt", "Übersicht")
    z.writestr("Xber.txt", "cp437")
    z.writestr("GrXXXXe.txt", "looks like UTF-8")
patch_names(names_py, [(b"Xber.txt", b"\x81ber.txt"), (b"GrXXXXe.txt", b"Gr\xc3\xbc\xc3\x9fe.txt")])

# A name holding a NUL byte between two ordinary entries.
nul = os.path.join(out, "nul.zip")
with zipfile.ZipFile(nul, "w") as z:
    z.writestr("before.txt", "before")
    z.writestr("cutXhere.txt", "x")
    z.writestr("after.txt", "after")
patch_names(nul, [(b"cutXhere.txt", b"cut\x00here.txt")])

# An archive without entries: just the 22-byte end record.
with zipfile.ZipFile(os.path.join(out, "empty.zip"), "w"):
    pass
assert os.path.getsize(os.path.join(out, "empty.zip")) == 22

# A name flagged UTF-8 whose bytes are not UTF-8, after an ordinary entry.
bad = os.path.join(out, "bad_utf8.zip")
with zipfile.ZipFile(bad, "w") as z:
    z.writestr("first.txt", "first")
    z.writestr("bad_é.txt", "x")
patch_names(bad, [("bad_é.txt".encode(), b"bad_\xff\xfe.txt")])

# Directory records in another order than the local headers, and two records for one header.
reordered = os.path.join(out, "reordered.zip")
with zipfile.ZipFile(reordered, "w") as z:
    for name in ["Ä.txt", "b.txt", "Ç.txt", "d.txt"]:
        z.writestr(name, name)
rewrite_directory(reordered, [3, 1, 0, 2])
shared = os.path.join(out, "shared_header.zip")
with zipfile.ZipFile(shared, "w") as z:
    for name in ["eins.txt", "zwei.txt", "drei.txt"]:
        z.writestr(name, name)
rewrite_directory(shared, [0, 1, 2], same_header=(1, 0))

# ZIP64 end records forced on a small archive with a non-ASCII name.
limit = zipfile.ZIP_FILECOUNT_LIMIT
zipfile.ZIP_FILECOUNT_LIMIT = 0
with zipfile.ZipFile(os.path.join(out, "zip64_end.zip"), "w") as z:
    z.writestr("Größe.txt", "zip64")
zipfile.ZIP_FILECOUNT_LIMIT = limit
