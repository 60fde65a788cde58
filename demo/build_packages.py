#!/usr/bin/env python3
"""Builds the six demo package archives, byte for byte the same on every run.

usage: build_packages.py OUT_DIR [--digests]

Fixed timestamps, sorted entries, Deflate from zlib, and for the password-protected tools
archive traditional ZIP encryption whose twelve header bytes are derived from the entry name
(demo data; real packages come from the agency). The installers are small shell scripts, so the
POSIX stand-in of the program can run them.
"""
import hashlib
import os
import struct
import sys
import zlib

DATE_TIME = (2026, 1, 1, 8, 0, 0)
PASSWORD = os.environ.get("DESKFORGE_ARCHIVE_PASSWORD", "KDW@5813").encode()


def installer(name):
    return ("#!/bin/sh\n# demo installer: %s\necho \"%s $*\" >> demo_installs.txt\nexit 0\n" % (name, name)).encode()


def text(body):
    return body.encode()


PACKAGES = {
    "KeldaneDesktop.zip": [("KeldaneDesktop/setup.exe", installer("Keldane Desktop"), True)],
    "SSL.zip": [("SSL/setup.exe", installer("Norvex SSL Tunnel"), True)],
    "webrix.zip": [
        ("Webrix/webrix.cfg", text("runtime=webrix\nversion=1.0\n"), False),
        ("Webrix/subprocess.bin", bytes(range(256)) * 16, False),
    ],
    "Lumidor.zip": [("Lumidor/setup.exe", installer("Norvex Lumidor"), True)],
    "Utils.zip": [
        ("YQT.xml", text("<PluginLocation name=\"YQT\" />\n"), False),
        ("LumidorPluginYQT.dll", text("demo plug-in\n"), False),
        ("CustomPlugin.dll", text("demo plug-in\n"), False),
        ("0900.00.HLT.Plugin.dll", text("demo plug-in\n"), False),
        ("desktop.exe", installer("Keldane desktop"), True),
        ("Desktopservice.dll", text("demo library\n"), False),
        ("Keldane Desktop.lnk", text("[InternetShortcut]\n"), False),
        ("Utils/Desktop/desktop.ini", text("[Desktop]\nhost=kx\n"), False),
        ("Utils/Pricemint/pricemint.cfg", text("currency=EUR\n"), False),
        ("Utils/exchange.msi", text("demo msi\n"), False),
        ("Utils/Seatwise.msi", text("demo msi\n"), False),
        ("Utils/Norvex_Ticketswap_Installer.msi", text("demo msi\n"), False),
        ("Utils/KLVLumidorPluginBundle.exe", installer("Bagwarden"), True),
        ("Utils/PLV_Itinerary_Setup.exe", installer("Multiroute"), True),
    ],
    "norvex.zip": [
        ("Norvex/Local/settings.xml", text("<settings scope=\"local\" />\n"), False),
        ("Norvex/Roaming/profile.xml", text("<profile scope=\"roaming\" />\n"), False),
    ],
}
ENCRYPTED = {"Utils.zip"}


def dos_time():
    y, mo, d, h, mi, s = DATE_TIME
    return (h << 11) | (mi << 5) | (s // 2), ((y - 1980) << 9) | (mo << 5) | d


CRC_TABLE = [0] * 256
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE[i] = c


class ZipCrypto:
    def __init__(self, password):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k = self.keys
        k[0] = CRC_TABLE[(k[0] ^ b) & 0xFF] ^ (k[0] >> 8)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = CRC_TABLE[(k[2] ^ (k[1] >> 24)) & 0xFF] ^ (k[2] >> 8)

    def encrypt(self, data):
        out = bytearray()
        for b in data:
            t = (self.keys[2] | 2) & 0xFFFF
            out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(b)
        return bytes(out)


def build(entries, encrypted):
    body, central = bytearray(), bytearray()
    time, date = dos_time()
    for name, data, executable in sorted(entries):
        raw_name = name.encode()
        crc = zlib.crc32(data) & 0xFFFFFFFF
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        payload = compressor.compress(data) + compressor.flush()
        flags = 0
        if encrypted:
            flags |= 1
            header = bytearray(hashlib.sha256(b"demo:" + raw_name).digest()[:11]) + bytes([crc >> 24])
            crypto = ZipCrypto(PASSWORD)
            payload = crypto.encrypt(bytes(header)) + crypto.encrypt(payload)
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, time, date, crc, len(payload), len(data),
                            len(raw_name), 0) + raw_name + payload
        mode = 0o100755 if executable else 0o100644
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, flags, 8, time, date, crc,
                               len(payload), len(data), len(raw_name), 0, 0, 0, 0, mode << 16, offset) + raw_name
    count = len(entries)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
    return bytes(body + central + end)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for archive, entries in PACKAGES.items():
        data = build(entries, archive in ENCRYPTED)
        with open(os.path.join(out, archive), "wb") as f:
            f.write(data)
        if "--digests" in sys.argv:
            print(archive, hashlib.sha256(data).hexdigest())


main()
