#!/usr/bin/env python3
"""Builds the six demo package archives, byte for byte the same on every run.

usage: build_packages.py OUT_DIR [--digests]

Fixed timestamps, sorted entries, Deflate from zlib, and for the password-protected tools
archive traditional ZIP encryption whose twelve header bytes are derived from the entry name
(demo data; real packages come from the agency). The installers and programs are small shell
scripts, so the POSIX stand-in of the program can run them; the installers install into the
folders of the demo workstation (demo/workstation.sh).
"""
import hashlib
import os
import struct
import sys
import zlib

DATE_TIME = (2026, 1, 1, 8, 0, 0)
PASSWORD = os.environ.get("DESKFORGE_ARCHIVE_PASSWORD", "KDW@5813").encode()


# An agent program of the demo: records each start, its path relative to the sandbox, in calls.log.
# The Keldane desktop of the tools archive is one; Close & Launch starts it.
AGENT_PROGRAM = r"""#!/bin/sh
# Demo agent program: records that it was started.
[ -z "${DESKFORGE_DEMO_ROOT:-}" ] ||
  printf '%s\n' "${0#"$DESKFORGE_DEMO_ROOT"/}${*:+ $*}" >>"$DESKFORGE_DEMO_ROOT/calls.log"
exit 0
"""

# Shared by every demo installer (bash, for PROGRAMFILES(x86)): records the call, checks the silent switch, finds the
# workstation's folders from the environment as a Windows installer does. They are unset outside
# the demo workstation, and the installer then refuses to run rather than write elsewhere.
INSTALLER_PROLOGUE = r"""#!/bin/bash
# Demo installer: @NAME@. usage: @USAGE@
set -eu
[ -z "${DESKFORGE_DEMO_ROOT:-}" ] || printf '%s\n' "$0${*:+ $*}" >>"$DESKFORGE_DEMO_ROOT/calls.log"
fail() {
  echo "$0: $*" >&2
  exit 1
}
silent=
for arg in "$@"; do
  [ "$(printf '%s' "$arg" | tr '[:lower:]' '[:upper:]')" != "@SILENT@" ] || silent=yes
done
[ -n "$silent" ] || fail "no @SILENT@ switch: this installer would open its wizard"
[ -n "${SystemDrive:-}" ] || fail "SystemDrive is not set; run inside demo/workstation.sh"
# PROGRAMFILES(x86) is a name no shell variable can have: bash passes it on, but /bin/sh (dash),
# which runs the install command lines, drops it. Without it the folder is the one on the
# system drive, as on Windows.
program_files_x86=$(printenv 'PROGRAMFILES(x86)' || true)
[ -n "$program_files_x86" ] || program_files_x86="$SystemDrive/Program Files (x86)"

# place FILE TEXT: writes one installed file.
place() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1"
}
# program FILE [VERSION]: installs a small program that records each start in calls.log, with
# its version as the stand-in's version resource, a line "# FileVersion=VERSION".
program() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'PROGRAM'
@PROGRAM@PROGRAM
  [ -z "${2:-}" ] || printf '# FileVersion=%s\n' "$2" >>"$1"
  chmod 755 "$1"
}
"""


def installer(name, usage, silent, body):
    prologue = INSTALLER_PROLOGUE.replace("@NAME@", name).replace("@USAGE@", usage)
    prologue = prologue.replace("@SILENT@", silent).replace("@PROGRAM@", AGENT_PROGRAM)
    return (prologue + body + "exit 0\n").encode()


KELDANE_DESKTOP = installer("Keldane Desktop", "setup.exe /S [/v/qn]", "/S", r"""
program "$SystemDrive/kd/swdir/swrun.exe" 7.2.0
program "$SystemDrive/kd/swdir/relay.exe"
mkdir -p "$SystemDrive/kd/machine"
""")
SSL_TUNNEL = installer("Norvex SSL Tunnel", "setup.exe /S [/v/qn]", "/S", r"""
program "$program_files_x86/Norvex/SSL Tunnel/NorvexSslTunnel.exe" 2.4.1
place "$program_files_x86/Norvex/SSL Tunnel/tunnel.cfg" "listen=127.0.0.1"
""")
LUMIDOR = installer("Norvex Lumidor", "setup.exe /quiet [/norestart]", "/QUIET", r"""
program "$program_files_x86/Norvex/Lumidor/Norvex.Lumidor.App.exe" 5.1.0
mkdir -p "$program_files_x86/Norvex/Lumidor/Plugins" "$program_files_x86/Norvex/Lumidor/PluginLocations"
""")
BAGWARDEN = installer("Bagwarden plug-in", "KLVLumidorPluginBundle.exe /s", "/S", r"""
place "$program_files_x86/Norvex/Lumidor/Plugins/Bagwarden/Bagwarden.Plugin.dll" "demo plug-in"
""")
MULTIROUTE = installer("Multiroute plug-in", "PLV_Itinerary_Setup.exe /VERYSILENT [/NORESTART] [/NOCANCEL]",
                       "/VERYSILENT", r"""
place "$program_files_x86/Norvex/Lumidor/Plugins/Multiroute/Multiroute.Plugin.dll" "demo plug-in"
""")


def text(body):
    return body.encode()


PACKAGES = {
    "KeldaneDesktop.zip": [("KeldaneDesktop/setup.exe", KELDANE_DESKTOP, True)],
    "SSL.zip": [("SSL/setup.exe", SSL_TUNNEL, True)],
    "webrix.zip": [
        ("Webrix/webrix.cfg", text("runtime=webrix\nFileVersion=1.0\n"), False),
        ("Webrix/subprocess.bin", bytes(range(256)) * 16, False),
    ],
    "Lumidor.zip": [("Lumidor/setup.exe", LUMIDOR, True)],
    "Utils.zip": [
        ("YQT.xml", text("<PluginLocation name=\"YQT\" />\n"), False),
        ("LumidorPluginYQT.dll", text("demo plug-in\n"), False),
        ("CustomPlugin.dll", text("demo plug-in\n"), False),
        ("0900.00.HLT.Plugin.dll", text("demo plug-in\n"), False),
        ("desktop.exe", AGENT_PROGRAM.encode(), True),
        ("Desktopservice.dll", text("demo library\n"), False),
        ("Keldane Desktop.lnk", text("[InternetShortcut]\n"), False),
        ("Keldane TCP-IP (32-bit).lnk", text("[InternetShortcut]\n"), False),
        ("Utils/Desktop/desktop.ini", text("[Desktop]\nhost=kx\n"), False),
        ("Utils/Pricemint/pricemint.cfg", text("currency=EUR\n"), False),
        ("Utils/exchange.msi", text("demo msi\n"), False),
        ("Utils/Seatwise.msi", text("demo msi\n"), False),
        ("Utils/Norvex_Ticketswap_Installer.msi", text("demo msi\n"), False),
        ("Utils/KLVLumidorPluginBundle.exe", BAGWARDEN, True),
        ("Utils/PLV_Itinerary_Setup.exe", MULTIROUTE, True),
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


if __name__ == "__main__":
    main()
