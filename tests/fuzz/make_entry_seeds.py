#!/usr/bin/env python3
"""Seeds for the Deflate64 and entry reader fuzz targets, cut from the test fixtures: for each
entry our own reader handles, its directory fields and local header with data (entry reader
format), and for plain Deflate64 entries the raw stream (decoder format)."""
import glob
import os
import struct
import sys
import zipfile

fixtures, entries_dir, streams_dir = sys.argv[1:4]
os.makedirs(entries_dir, exist_ok=True)
os.makedirs(streams_dir, exist_ok=True)
count = 0
for path in sorted(glob.glob(os.path.join(fixtures, "*.zip"))):
    try:
        archive = zipfile.ZipFile(path)
    except Exception:  # the fixtures include names zipfile refuses
        continue
    raw = open(path, "rb").read()
    for info in archive.infolist():
        if info.compress_size > 200000 or info.header_offset + 30 > len(raw):
            continue
        n, e = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
        start = info.header_offset + 30 + n + e
        local = raw[info.header_offset:start + info.compress_size]
        method, strength, version = info.compress_type, 0, 0
        extra = info.extra
        while len(extra) >= 4:
            kind, size = struct.unpack("<HH", extra[:4])
            if kind == 0x9901 and size >= 7:
                version, strength, method = struct.unpack("<H2xBH", extra[4:11])
            extra = extra[4 + size:]
        if method not in (0, 9, 12, 14, 93, 95):
            continue
        head = struct.pack("<HHIIBB", info.flag_bits, method, info.CRC, info.file_size, strength, version)
        count += 1
        open(os.path.join(entries_dir, f"e{count:03}"), "wb").write(head + local)
        if method == 9 and not info.flag_bits & 1:
            open(os.path.join(streams_dir, f"s{count:03}"), "wb").write(b"\0" + raw[start:start + info.compress_size])
