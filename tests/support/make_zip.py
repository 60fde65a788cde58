#!/usr/bin/env python3
"""Builds the ZIP fixtures of the extraction tests in a given folder.

Made by real tools: 7zz for the compression methods and encryptions, the zstd tool for
Zstandard entries, Python's zipfile for ZIP64, code-page-437 names and hostile names.
"""
import hashlib
import hmac
import lzma
import os
import random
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

# Names Windows treats specially (devices, trailing dots and blanks) beside their harmless
# neighbours.
with zipfile.ZipFile(os.path.join(out, "windows_names.zip"), "w") as z:
    for name in ["CON", "com1", "Utils/aux.txt", "NUL.dll", "CONIN$", "lpt9.log", "setup.exe.",
                 "setup.exe ", "dir./x.txt", ".. /y.txt", "nul .txt"]:
        z.writestr(name, "refused")
    for name in ["console.txt", "com10", "Utils/auxiliary.txt", "nully.dll", "lpt0.log",
                 "setup.exe", "CONIN.txt"]:
        z.writestr(name, "kept")

# A symbolic link between two files, stored as Info-ZIP stores one made on Unix: the mode
# 0120777 in the external attributes and the link's target as the entry's data.
with zipfile.ZipFile(os.path.join(out, "links.zip"), "w") as z:
    z.writestr("before.txt", "before")
    link = zipfile.ZipInfo("SSL/setup.exe")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, "/etc/passwd")
    z.writestr("after.txt", "after")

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


# Deflate64 and the methods libarchive decompresses without decrypting, each plain, with
# traditional encryption and with AES.
d64 = os.path.join(out, "d64src")
os.makedirs(os.path.join(d64, "many"), exist_ok=True)
rng = random.Random(5813)
with open(os.path.join(d64, "text.txt"), "wb") as f:
    f.write(b"".join(b"line %d of a highly compressible text\n" % (i % 977) for i in range(60000)))
with open(os.path.join(d64, "random.bin"), "wb") as f:
    f.write(rng.randbytes(150000))
# Text and noise in one entry: Huffman blocks and stored blocks in one stream.
with open(os.path.join(d64, "mixed.bin"), "wb") as f:
    f.write(b"abc" * 30000 + rng.randbytes(80000) + b"xyz" * 30000)
# Over 64 KiB, matches reaching back more than 32 KiB (up to the whole window).
block = rng.randbytes(40000)
with open(os.path.join(d64, "far.bin"), "wb") as f:
    f.write(block + rng.randbytes(25000) + block + rng.randbytes(2000) + block)
with open(os.path.join(d64, "run.bin"), "wb") as f:
    f.write(b"r" * 300000)
open(os.path.join(d64, "empty.txt"), "wb").close()
for i in range(120):
    with open(os.path.join(d64, "many", f"f{i:03}.txt"), "wb") as f:
        f.write(b"file %d\n" % i * (i + 1))
subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", os.path.join(out, "d64.zip"), "."],
               cwd=d64, check=True, stdout=subprocess.DEVNULL)

for method in ["Deflate64", "BZip2", "LZMA", "XZ"]:
    for label, flags in [("plain", []), ("zipcrypto", ["-pKDW@5813", "-mem=ZipCrypto"]),
                         ("aes", ["-pKDW@5813", "-mem=AES256"])]:
        seven(f"enc_{method}_{label}.zip", f"-mm={method}", *flags)


def zipcrypto_encrypt(data, password, check):
    """Traditional PKWARE encryption with a 12-byte header ending in `check`."""
    keys = [305419896, 591751049, 878082192]

    def update(byte):
        keys[0] = (zlib.crc32(bytes([byte]), keys[0] ^ 0xFFFFFFFF) ^ 0xFFFFFFFF) & 0xFFFFFFFF
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = (zlib.crc32(bytes([keys[1] >> 24]), keys[2] ^ 0xFFFFFFFF) ^ 0xFFFFFFFF) & 0xFFFFFFFF

    for c in password:
        update(c)
    out_bytes = bytearray()
    for byte in bytes(rng.randbytes(11)) + bytes([check]) + data:
        t = (keys[2] | 2) & 0xFFFF
        out_bytes.append(byte ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(byte)
    return bytes(out_bytes)


def winzip_aes_encrypt(data, password):
    """WinZip AES-256: salt, verifier, AES-CTR (little-endian counter from 1), HMAC-SHA1."""
    salt = rng.randbytes(16)
    keys = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 66)
    blocks = b"".join((i + 1).to_bytes(16, "little") for i in range((len(data) + 15) // 16))
    stream = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", keys[:32].hex()],
                            input=blocks, check=True, capture_output=True).stdout
    cipher = bytes(a ^ b for a, b in zip(data, stream))
    mac = hmac.new(keys[32:64], cipher, hashlib.sha1).digest()[:10]
    return salt + keys[64:66] + cipher + mac


def raw_zip(name, entries, zip64=False):
    """A ZIP written byte by byte: (name, method, packed data, content, encryption) per entry,
    encryption one of None, "zipcrypto", "aes" (AE-2); with `zip64`, sizes and offsets only in
    ZIP64 extra fields."""
    body, central = b"", b""
    for entry_name, method, packed, data, encryption in entries:
        raw_name = entry_name.encode()
        crc = zlib.crc32(data) & 0xFFFFFFFF
        flags, extra, stored_method = 0, b"", method
        if encryption == "zipcrypto":
            flags, packed = 1, zipcrypto_encrypt(packed, b"KDW@5813", crc >> 24)
        elif encryption == "aes":
            flags, stored_method, crc = 1, 99, 0
            extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, method)
            packed = winzip_aes_encrypt(packed, b"KDW@5813")
        offset = len(body)
        sizes, at, local_extra, central_extra = (len(packed), len(data)), offset, extra, extra
        if zip64:
            sizes, at = (0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFF
            local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(packed)) + extra
            central_extra = struct.pack("<HHQQQ", 1, 24, len(data), len(packed), offset) + extra
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, flags, stored_method, 0, 0x5C21, crc,
                            *sizes, len(raw_name), len(local_extra)) + raw_name + local_extra + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, flags, stored_method, 0, 0x5C21,
                               crc, *sizes, len(raw_name), len(central_extra), 0, 0, 0, 0,
                               at) + raw_name + central_extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    open(os.path.join(out, name), "wb").write(body + central + end)


# Zstandard entries: no tool here writes them into a ZIP, so the zstd tool packs the data and
# the entries are encrypted here.
for label in ["zipcrypto", "aes"]:
    entries = []
    for entry in ["SSL/setup.exe", "readme.txt"]:
        data = open(os.path.join(src, entry), "rb").read()
        packed = subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                                capture_output=True).stdout
        entries.append((entry, 93, packed, data, label))
    raw_zip(f"enc_Zstd_{label}.zip", entries)


class BitWriter:
    def __init__(self):
        self.value, self.count = 0, 0

    def bits(self, value, count):
        self.value |= value << self.count
        self.count += count

    def code(self, value, count):  # prefix codes go most significant bit first
        self.bits(int(format(value, f"0{count}b")[::-1], 2), count)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


# Length code 285 (3 plus 16 extra bits), which 7zz never writes: "q" and a match of 65538
# bytes at distance 1, in one fixed-code block.
w = BitWriter()
w.bits(1, 1)
w.bits(1, 2)
w.code(0x30 + ord("q"), 8)
w.code(0xC0 + (285 - 280), 8)
w.bits(65535, 16)
w.code(0, 5)
w.code(0, 7)
raw_zip("d64_code285.zip", [("run285.txt", 9, w.bytes(), b"q" * 65539, None)])
# The same behind a stored entry, every size and offset in ZIP64 fields, encrypted with AES.
raw_zip("d64_zip64_aes.zip", [("first.txt", 0, b"first", b"first", "aes"),
                              ("run285.txt", 9, w.bytes(), b"q" * 65539, "aes")], zip64=True)


def central_record(data, name):
    at = data.find(b"PK\x01\x02" + b"")
    while at >= 0:
        n = struct.unpack("<H", data[at + 28:at + 30])[0]
        if data[at + 46:at + 46 + n] == name:
            return at
        at = data.find(b"PK\x01\x02", at + 4)
    raise KeyError(name)


# A damaged entry, a wrong CRC and a tampered AES entry, each after an intact first entry.
two = os.path.join(out, "twosrc")
os.makedirs(two, exist_ok=True)
with open(os.path.join(two, "a_first.txt"), "wb") as f:
    f.write(b"the first entry\n" * 100)
with open(os.path.join(two, "b_second.txt"), "wb") as f:
    f.write(b"".join(b"second entry line %d\n" % i for i in range(20000)))
for name, flags in [("d64_damaged.zip", ["-mm=Deflate64"]), ("d64_badcrc.zip", ["-mm=Deflate64"]),
                    ("aes_tampered.zip", ["-mm=BZip2", "-pKDW@5813", "-mem=AES256"]),
                    ("zipcrypto_damaged.zip", ["-mm=LZMA", "-pKDW@5813", "-mem=ZipCrypto"])]:
    path = os.path.join(out, name)
    subprocess.run(["7zz", "a", "-tzip", *flags, path, "a_first.txt", "b_second.txt"], cwd=two,
                   check=True, stdout=subprocess.DEVNULL)
    data = bytearray(open(path, "rb").read())
    info = zipfile.ZipFile(path).getinfo("b_second.txt")
    n, e = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + n + e
    if name == "d64_badcrc.zip":
        for at in (info.header_offset + 14, central_record(bytes(data), b"b_second.txt") + 16):
            data[at] ^= 0x01
    else:
        data[start + info.compress_size // 2] ^= 0x55
    open(path, "wb").write(bytes(data))


# Figures an attacker chooses. A ZIP64 offset just below 2^63 behind a junk prefix (whose length
# is added to every offset) and one from 2^63 on: neither is a file position.
for name, offset, prefix in [("zip64_offset_prefix.zip", (1 << 63) - 8, b"JUNK" * 16),
                             ("zip64_offset_high.zip", (1 << 64) - 8, b"")]:
    path = os.path.join(out, name)
    raw_zip(name, [("far.txt", 0, b"far", b"far", None)], zip64=True)
    data = bytearray(open(path, "rb").read())
    at = central_record(bytes(data), b"far.txt") + 46 + len(b"far.txt")
    assert struct.unpack("<HH", data[at:at + 4]) == (1, 24)
    struct.pack_into("<Q", data, at + 4 + 16, offset)
    open(path, "wb").write(prefix + bytes(data))


def patch_entry(path, flags=0, size=None):
    """ORs `flags` into both headers' general purpose bits; `size` replaces the recorded size."""
    data = bytearray(open(path, "rb").read())
    for at, flag_at, size_at in [(0, 6, 22), (central_record(bytes(data), b"big.txt"), 8, 24)]:
        struct.pack_into("<H", data, at + flag_at, struct.unpack("<H", data[at + flag_at:at + flag_at + 2])[0] | flags)
        if size is not None:
            struct.pack_into("<I", data, at + size_at, size)
    open(path, "wb").write(bytes(data))


# Encrypted entries whose headers ask for large dictionaries (the data itself needs 64 KiB):
# LZMA with 4 GiB - 1 and a recorded size of 3 GiB, so that the size does not bound it; XZ with
# 1 GiB, and with 64 MiB (the dictionary of xz -9), which is allowed.
content = b"".join(b"line %d of a file that asks for a large dictionary\n" % i for i in range(2000))
small = {"dict_size": 1 << 16}
lzma_props = bytearray(lzma._encode_filter_properties({"id": lzma.FILTER_LZMA1, **small}))
struct.pack_into("<I", lzma_props, 1, 0xFFFFFFFF)
packed = struct.pack("<BBH", 9, 20, 5) + bytes(lzma_props) + lzma.compress(
    content, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, **small}])
raw_zip("lzma_dict_4g.zip", [("big.txt", 14, packed, content, "zipcrypto")])
patch_entry(os.path.join(out, "lzma_dict_4g.zip"), flags=0x0002, size=3 << 30)


def xz_with_dictionary(data, dict_byte):
    """An XZ stream whose block header's LZMA2 dictionary byte is `dict_byte`."""
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_XZ, filters=[{"id": lzma.FILTER_LZMA2, **small}]))
    header_size = (stream[12] + 1) * 4
    at = 14  # one filter, no sizes in the header: its flags and properties come first
    assert stream[13] == 0 and stream[at:at + 2] == b"\x21\x01", stream[12:12 + header_size].hex()
    stream[at + 2] = dict_byte
    struct.pack_into("<I", stream, 12 + header_size - 4, zlib.crc32(stream[12:12 + header_size - 4]))
    return bytes(stream)


for name, dict_byte in [("xz_dict_1g.zip", 36), ("xz_dict_64m.zip", 28)]:
    raw_zip(name, [("big.txt", 95, xz_with_dictionary(content, dict_byte), content, "zipcrypto")])
