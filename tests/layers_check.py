#!/usr/bin/env python3
"""Fails when a unit under src/ includes a layer above its own or a peer it must not know, or
changes files through std::filesystem above the platform layer.

The layers, lowest first: base and platform; downloader and tuning; installer (its package
pipeline downloads); workflows; app; main.cpp. base includes only base; platform only base
and platform. Above the platform layer files and folders are created, moved, copied and
removed only through platform/files.h, which never follows a link; std::filesystem's calls
that change them follow links (and under mingw cannot see a junction).

With --self-test, plants such a call and such an include in a copy of the tree and fails
unless both are found.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
may_include = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "downloader": {"base", "platform", "downloader"},
    "tuning": {"base", "platform", "tuning"},
    "installer": {"base", "platform", "downloader", "installer"},
    "workflows": {"base", "platform", "downloader", "installer", "tuning", "workflows"},
    "app": {"base", "platform", "downloader", "installer", "tuning", "workflows", "app"},
}
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
changes_files = re.compile(
    r"\b(?:fs|filesystem)::(create_directories|create_directory|create_directory_symlink|"
    r"create_symlink|create_hard_link|copy|copy_file|copy_symlink|rename|remove|remove_all|"
    r"resize_file|permissions|last_write_time)\s*\(")


def faults_in(src):
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".c"}:
            continue
        relative = path.relative_to(src)
        layer = relative.parts[0] if len(relative.parts) > 1 else None
        text = path.read_text(encoding="utf-8")
        if layer != "platform":
            for call in changes_files.findall(text):
                faults.append(f"{relative}: std::filesystem::{call} changes files above platform/")
        if layer not in may_include:
            continue
        for folder in include.findall(text):
            if folder in may_include and folder not in may_include[layer]:
                faults.append(f"{relative}: includes {folder}/, above or beside {layer}/")
    return faults


def self_test(src):
    import shutil
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        copy = pathlib.Path(scratch) / "src"
        shutil.copytree(src, copy)
        planted = copy / "workflows" / "planted.cpp"
        planted.write_text('#include "app/setup_app.h"\n'
                           "void f(const std::filesystem::path& p) { std::error_code e;\n"
                           "  std::filesystem::remove_all(p, e); }\n", encoding="utf-8")
        found = faults_in(copy)
    wanted = ["workflows/planted.cpp: includes app/", "workflows/planted.cpp: std::filesystem::remove_all"]
    missed = [w for w in wanted if not any(f.startswith(w) for f in found)]
    for w in missed:
        print(f"not found: {w}")
    print("planted faults found" if not missed else "planted faults missed")
    return 1 if missed else 0


if len(sys.argv) > 2 and sys.argv[2] == "--self-test":
    sys.exit(self_test(src))
faults = faults_in(src)
for fault in faults:
    print(fault)
print(f"{len(faults)} fault(s) against the layers")
sys.exit(1 if faults else 0)
