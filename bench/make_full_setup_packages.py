#!/usr/bin/env python3
"""Builds the six packages of the full-setup benchmark, byte for byte the same on every run.

usage: make_full_setup_packages.py OUT_DIR MANIFEST

The demo packages (demo/build_packages.py: layout, installers, writer, password) plus the bulk
of real packages: installer payloads of mixed compressibility (cabinets that do not compress,
libraries that compress by about half, text that compresses well), a big Lumidor, a mid-size
encrypted tools archive; about 300 MiB of archives in all. Every byte comes from a PRNG seeded
with the archive name, so the digests never change while this script and the demo script stay
as they are.

Writes the archives into OUT_DIR and their manifest ("name file_id sha256" per line) to
MANIFEST. An archive already in OUT_DIR is kept when it was made by this same recipe and still
has the digest the manifest gives it, so only the first run pays for the build.
"""
import hashlib
import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
demo_dir = os.path.join(here, "..", "demo")
sys.path.insert(0, demo_dir)
sys.dont_write_bytecode = True  # leave no cache files in demo/
import build_packages as demo  # noqa: E402

KIB = 1024
MIB = 1024 * KIB


# Payload kinds. Each takes the archive's PRNG and a size in bytes.
def incompressible(rng, size):
    """Cabinets and other already-compressed data."""
    return rng.randbytes(size)


NIBBLES = bytes(b & 0x0F for b in range(256))


def low_entropy(rng, size):
    """Four random bits per byte: tables and code, deflates to about half."""
    return rng.randbytes(size).translate(NIBBLES)


WORDS = None


def text(rng, size):
    """Words and markup: help pages, locales, templates."""
    global WORDS
    if WORDS is None:
        vocabulary = random.Random("full-setup:words")
        letters = "abcdefghijklmnopqrstuvwxyz"
        WORDS = ["".join(vocabulary.choices(letters, k=vocabulary.randint(2, 10))) for _ in range(5000)]
        WORDS += ["<div>", "</div>", "<p>", "</p>", "\n", "Lumidor", "Norvex", "PCC", "fare", "seat"]
    out = bytearray()
    while len(out) < size:
        out += " ".join(rng.choices(WORDS, k=max(1, (size - len(out)) // 5))).encode()
    return bytes(out[:size])


def binary(rng, size):
    """A program library: code, zero padding, strings and packed resources in 16 KiB blocks."""
    block = 16 * KIB
    parts = []
    left = size
    while left > 0:
        n = min(block, left)
        kind = rng.random()
        if kind < 0.45:
            parts.append(low_entropy(rng, n))
        elif kind < 0.60:
            parts.append(bytes(n))
        elif kind < 0.75:
            parts.append(text(rng, n))
        else:
            parts.append(incompressible(rng, n))
        left -= n
    return b"".join(parts)


# The bulk of each archive, next to the demo entries: (name pattern, count, size, kind). A
# pattern with "{}" names `count` files, numbered, each of 50 to 150 % of `size`. The bulk stays
# inside the folders the workflows extract and clean up, and out of the trees they copy
# elsewhere (Utils/Desktop, Utils/Pricemint, Norvex/Local, Norvex/Roaming, the YQT files).
BULK = {
    "KeldaneDesktop.zip": [
        ("KeldaneDesktop/Data1.cab", 1, 36 * MIB, incompressible),
        ("KeldaneDesktop/KeldaneDesktop.msi", 1, 6 * MIB, binary),
        ("KeldaneDesktop/redist/lib{}.dll", 24, 400 * KIB, binary),
        ("KeldaneDesktop/docs/readme{}.txt", 6, 256 * KIB, text),
    ],
    "SSL.zip": [
        ("SSL/NorvexSslTunnel.cab", 1, 8 * MIB, incompressible),
        ("SSL/openssl/libcrypto{}.dll", 2, 3 * MIB, binary),
        ("SSL/certs/ca{}.pem", 150, 4 * KIB, text),
    ],
    "webrix.zip": [
        ("Webrix/webrix_core.dll", 1, 24 * MIB, binary),
        ("Webrix/icudtl.dat", 1, 10 * MIB, low_entropy),
        ("Webrix/resources.pak", 1, 24 * MIB, incompressible),
        ("Webrix/locales/locale{}.pak", 50, 200 * KIB, text),
    ],
    "Lumidor.zip": [
        ("Lumidor/Lumidor.cab", 1, 136 * MIB, incompressible),
        ("Lumidor/Norvex.Lumidor.msi", 1, 16 * MIB, binary),
        ("Lumidor/App/Norvex.Lumidor.Module{}.dll", 300, 100 * KIB, binary),
        ("Lumidor/App/Help/topic{}.html", 800, 8 * KIB, text),
    ],
    "Utils.zip": [
        ("Utils/Redist/vc_redist.cab", 1, 6 * MIB, incompressible),
    ],
    "norvex.zip": [
        ("Norvex/Templates/template{}.xml", 40, 60 * KIB, text),
        ("Norvex/Data/fares.db", 1, 4 * MIB, low_entropy),
    ],
}

# Demo entries that get a real installer's size; their demo content would make no difference to
# the stand-in that "installs" them.
RESIZED = {
    "Utils/exchange.msi": 5 * MIB,
    "Utils/Seatwise.msi": 7 * MIB,
    "Utils/Norvex_Ticketswap_Installer.msi": 4 * MIB,
}


def entries_of(archive):
    rng = random.Random("full-setup:" + archive)
    entries = []
    for name, data, executable in demo.PACKAGES[archive]:
        if name in RESIZED:
            data = binary(rng, RESIZED[name])
        entries.append((name, data, executable))
    for pattern, count, size, kind in BULK[archive]:
        for index in range(count):
            scaled = size if count == 1 else int(size * rng.uniform(0.5, 1.5))
            entries.append((pattern.format(index), kind(rng, scaled), False))
    return entries


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            digest.update(chunk)
    return digest.hexdigest()


def recipe():
    """What the archives are made from: both scripts and the password."""
    digest = hashlib.sha256()
    for path in (os.path.abspath(__file__), demo.__file__):
        with open(path, "rb") as f:
            digest.update(f.read())
    digest.update(demo.PASSWORD)
    return digest.hexdigest()


def read_manifest(path):
    """{name: (file_id, sha256)} of a manifest; empty when there is none."""
    rows = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3 and not line.startswith("#"):
                    rows[fields[0]] = (fields[1], fields[2])
    return rows


def write_if_changed(path, content):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == content:
                return
    with open(path + ".tmp", "w") as f:
        f.write(content)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_full_setup_packages.py OUT_DIR MANIFEST")
    out, manifest = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    stamp_path = os.path.join(out, "recipe.sha256")
    stamp = recipe()
    same_recipe = os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp
    previous = read_manifest(manifest) if same_recipe else {}
    file_ids = read_manifest(os.path.join(demo_dir, "packages.manifest"))

    lines = ["# archive name, file ID on the file-sharing service, SHA-256 of the archive\n"]
    for archive in demo.PACKAGES:
        path = os.path.join(out, archive)
        digest = None
        if archive in previous and os.path.exists(path) and sha256_of(path) == previous[archive][1]:
            digest = previous[archive][1]
        else:
            data = demo.build(entries_of(archive), archive in demo.ENCRYPTED)
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".tmp", path)
            digest = hashlib.sha256(data).hexdigest()
            print(f"built {archive}: {len(data) / MIB:.1f} MiB", file=sys.stderr)
        lines.append(f"{archive} {file_ids[archive][0]} {digest}\n")
    write_if_changed(manifest, "".join(lines))
    write_if_changed(stamp_path, stamp + "\n")


if __name__ == "__main__":
    main()
