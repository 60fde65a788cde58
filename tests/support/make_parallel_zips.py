#!/usr/bin/env python3
"""Writes the archives of the parallel extraction tests into OUT_DIR.

many.zip      Python zipfile: folders, about 900 small entries (Deflate, stored, bzip2),
              a few large ones, a name given twice and names differing only in case.
many_d64.zip  7zz, Deflate64, of the same files.
many_aes.zip  7zz, AES-256 with the password KDW@5813, of the same files.
windows.zip   Python zipfile: 5000 small entries and a few with an extra field of 60,000 bytes,
              more than one reader's share of the directory; windows_prefixed.zip is the same
              behind 4,100 bytes of other data, as a self-extractor has. windows_tree/ holds
              their files.
lie_*.zip     written byte by byte: a damaged extra field in the last of 2100 records, a local
              header or data past the end of the file, an archive comment of 30,000 bytes, a
              ZIP64 directory start past the end.
late_after_damage.zip, first_damaged.zip, slow_*.zip: what follows a failing entry, and
              time to swap a folder for a link while earlier entries decode.
damaged_*.zip an archive of large and small entries in a known order, damaged in the entries
              the name lists (by their position), each damage where its entry's data ends
              (large: found late) or starts (small: found at once).
"""
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(5813)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]


def text(size):
    data = " ".join(rng.choice(words) for _ in range(size // 5 + 1)).encode()
    return data[:size]


# No LZMA: libarchive fails on some of zipfile's LZMA entries (an empty one here; others in the
# Windows build's libarchive), the entry-by-entry run alike. The other tests' archives bring it.
methods = [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED, zipfile.ZIP_BZIP2]
tree = os.path.join(out, "tree")
files = {}
for k in range(900):
    files[f"small/{k % 30}/f{k}.cfg"] = text(rng.randint(1, 3000))
files["big/text.txt"] = text(6 * 1048576)
files["big/random.bin"] = rng.randbytes(8 * 1048576)
files["big/bzip2.dat"] = bytes(rng.getrandbits(3) for _ in range(1048576)) * 3
files["Case/Readme.txt"] = b"upper"
files["small/empty.txt"] = b""

with zipfile.ZipFile(os.path.join(out, "many.zip"), "w") as z:
    z.writestr(zipfile.ZipInfo("small/"), b"")
    for k, (name, data) in enumerate(files.items()):
        method = zipfile.ZIP_STORED if name == "big/random.bin" else methods[k % len(methods)]
        if name == "big/bzip2.dat":
            method = zipfile.ZIP_BZIP2
        z.writestr(name, data, method)
    z.writestr("case/readme.txt", b"lower")  # the same file where case does not count
    # Also outside ASCII, the first still decoding when the second is met.
    z.writestr("Case/\u00c9t\u00e9.txt", text(3 * 1048576), zipfile.ZIP_DEFLATED)
    z.writestr("case/\u00e9t\u00e9.txt", b"lower", zipfile.ZIP_DEFLATED)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        z.writestr("small/0/f0.cfg", b"given twice: the later one wins")
    z.writestr("after/last.txt", b"after the repeated name")

for name, data in files.items():
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
for archive, extra in (("many_d64.zip", ["-mm=Deflate64"]), ("many_aes.zip", ["-pKDW@5813", "-mem=AES256"])):
    subprocess.run(["7zz", "a", "-tzip", *extra, os.path.join(out, archive), "."], cwd=tree,
                   check=True, stdout=subprocess.DEVNULL)

# Entries in a known order: a large one at 0 and 40, small ones between.
order = []
for k in range(80):
    if k == 0:
        order.append((f"e{k:02}.bin", rng.randbytes(8 * 1048576), zipfile.ZIP_STORED))
    elif k == 40:
        order.append((f"e{k:02}.txt", text(6 * 1048576), zipfile.ZIP_DEFLATED))
    else:
        order.append((f"d{k % 4}/e{k:02}.txt", text(4000), zipfile.ZIP_DEFLATED))
plain = os.path.join(out, "ordered.zip")
with zipfile.ZipFile(plain, "w") as z:
    for name, data, method in order:
        z.writestr(name, data, method)
with zipfile.ZipFile(plain) as z:
    infos = z.infolist()
    spans = []
    with open(plain, "rb") as f:
        raw = bytearray(f.read())
    for info in infos:
        at = info.header_offset
        name_length = int.from_bytes(raw[at + 26 : at + 28], "little")
        extra_length = int.from_bytes(raw[at + 28 : at + 30], "little")
        start = at + 30 + name_length + extra_length
        spans.append((start, start + info.compress_size))

for positions in ([5], [30, 60], [0, 5], [40, 70], [0, 40, 79], [79]):
    damaged = bytearray(raw)
    for p in positions:
        start, end = spans[p]
        large = end - start > 1048576
        at = end - 2 if large else start + 1  # large: found at its end; small: at once
        damaged[at] ^= 0x5A
    name = "damaged_" + "_".join(str(p) for p in positions) + ".zip"
    with open(os.path.join(out, name), "wb") as f:
        f.write(damaged)

def first_entry_data(path):
    """Where the first entry's data starts in the archive at `path`, and its length."""
    with zipfile.ZipFile(path) as z:
        size = z.infolist()[0].compress_size
    with open(path, "rb") as f:
        header = f.read(30)
    return 30 + int.from_bytes(header[26:28], "little") + int.from_bytes(header[28:30], "little"), size


def flip_byte(path, at, mask=0x5A):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ mask]))


# A large entry damaged at its end (found late), then what the ordered pass meets before that:
# a name to refuse, a folder whose name is too long to make, a file.
late = os.path.join(out, "late_after_damage.zip")
with zipfile.ZipFile(late, "w") as z:
    z.writestr("e00.bin", rng.randbytes(8 * 1048576), zipfile.ZIP_STORED)
    z.writestr("../evil.txt", b"refused", zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("newdir/" + "x" * 300 + "/"), b"")
    z.writestr("after.txt", b"after", zipfile.ZIP_DEFLATED)
start, size = first_entry_data(late)
flip_byte(late, start + size - 2)

# The first entry damaged at its start: it fails before its file is made.
first_damaged = os.path.join(out, "first_damaged.zip")
with zipfile.ZipFile(first_damaged, "w") as z:
    z.writestr("deep/e00.txt", text(4000), zipfile.ZIP_DEFLATED)
    z.writestr("e01.txt", text(4000), zipfile.ZIP_DEFLATED)
flip_byte(first_damaged, first_entry_data(first_damaged)[0], 0xFF)

# Slow entries ahead of a file in a folder, the first of them damaged at its end or not: time
# for a folder the ordered pass made to be swapped for a link before a decoder gets to it.
slow_text = text(12 * 1048576)
for name, damage in (("slow_then_sub.zip", False), ("slow_damaged_then_sub.zip", True)):
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("slow0.txt", slow_text, zipfile.ZIP_BZIP2)
        if not damage:  # else the file is written while the first entry still decodes
            z.writestr("slow1.txt", slow_text, zipfile.ZIP_BZIP2)
        z.writestr("sub/f.txt", b"written", zipfile.ZIP_DEFLATED)
    if damage:
        start, size = first_entry_data(path)
        flip_byte(path, start + size - 40)

# Many entries, a few with large extra fields: the directory is read a part at a time.
windows_tree = os.path.join(out, "windows_tree")
padding = (0xCAFE).to_bytes(2, "little") + (59996).to_bytes(2, "little") + bytes(59996)
windows = os.path.join(out, "windows.zip")
with zipfile.ZipFile(windows, "w") as z:
    for k in range(5000):
        name = f"w/{k % 50}/n{k}.txt"
        data = f"entry {k} ".encode() * (k % 7)
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED if k % 3 else zipfile.ZIP_STORED
        if k % 250 == 3:
            info.extra = padding
        z.writestr(info, data)
        path = os.path.join(windows_tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
with open(windows, "rb") as f:
    plain_bytes = f.read()
with open(os.path.join(out, "windows_prefixed.zip"), "wb") as f:
    f.write(b"MZ" + bytes(4098) + plain_bytes)

# Hand-made archives whose directory or offsets lie, written byte by byte.
def local_header(name, data, size=None):
    size = len(data) if size is None else size
    return struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, 0, 0, 0, 0x21, zlib.crc32(data), size,
                       size, len(name), 0) + name


def directory_record(name, data, offset, extra=b"", size=None):
    size = len(data) if size is None else size
    return struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21,
                       zlib.crc32(data), size, size, len(name), len(extra), 0, 0, 0, 0,
                       offset) + name + extra


def end_record(count, size, offset, comment=b""):
    return struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, count, count, size, offset,
                       len(comment)) + comment


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def entries(count, template="d/f{}.txt"):
    body, records = b"", []
    for k in range(count):
        name, data = template.format(k).encode(), f"entry {k}\n".encode()
        records.append((name, data, len(body)))
        body += local_header(name, data) + data
    return body, records


# The last of 2100 records (in a later part of the directory) has an extra field that says 100
# bytes and has none.
body, records = entries(2100)
directory = b"".join(directory_record(n, d, o, b"\x34\x12\x64\x00" if k == 2099 else b"")
                     for k, (n, d, o) in enumerate(records))
write("lie_extra_late.zip", body + directory + end_record(2100, len(directory), len(body)))

# The second entry's local header lies past the end of the file, where a reader that took the
# directory for part of the file would find one planted in the first record's extra field.
body, records = entries(1, "f{}.txt")
planted = local_header(b"f1.txt", b"planted\n") + b"planted\n"
extra = struct.pack("<HH", 0xCAFE, len(planted)) + planted
first = directory_record(*records[0], extra=extra)
size = len(body) + len(first) + 46 + len(b"f1.txt") + 22
second = directory_record(b"f1.txt", b"planted\n", size + 46 + len(records[0][0]) + 4)
directory = first + second
assert len(body + directory) + 22 == size
write("lie_offset_past_end.zip", body + directory + end_record(2, len(directory), len(body)))

# The last entry's data runs 40 bytes past the end of the file.
body, records = entries(2, "f{}.txt")
name, data = b"f2.txt", b"entry 2\n"
size = len(data) + 40 + 22 + 46 + len(name) + sum(46 + len(n) for n, _, _ in records)
offset = len(body)
body += local_header(name, data, size) + data
directory = b"".join(directory_record(*r) for r in records)
directory += directory_record(name, data, offset, size=size)
write("lie_data_past_end.zip", body + directory + end_record(3, len(directory), len(body)))

# An archive comment of 30,000 bytes: the end record is further from the end than 16 KiB.
body, records = entries(1, "c{}.txt")
directory = b"".join(directory_record(*r) for r in records)
write("lie_long_comment.zip",
      body + directory + end_record(1, len(directory), len(body), b"x" * 30000))

# A ZIP64 end record whose directory starts far past the end of the file.
body, records = entries(3, "f{}.txt")
directory = b"".join(directory_record(*r) for r in records)
at = len(body) + len(directory)
zip64 = struct.pack("<4sQHHIIQQQQ", b"PK\x06\x06", 44, 45, 45, 0, 0, 3, 3, len(directory), 10**9)
locator = struct.pack("<4sIQI", b"PK\x06\x07", 0, at, 1)
write("lie_zip64_start_past_end.zip",
      body + directory + zip64 + locator + end_record(3, len(directory), len(body)))
