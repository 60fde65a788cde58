#!/usr/bin/env python3
"""Fails when a unit under src/ includes a layer above its own or a peer it must not know.

The layers, lowest first: base and platform; downloader and tuning; installer (its package
pipeline downloads); workflows; app; main.cpp. base includes only base; platform only base
and platform.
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
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in {".h", ".cpp", ".c"}:
        continue
    relative = path.relative_to(src)
    layer = relative.parts[0] if len(relative.parts) > 1 else None
    if layer not in may_include:
        continue
    for folder in include.findall(path.read_text(encoding="utf-8")):
        if folder in may_include and folder not in may_include[layer]:
            faults.append(f"{relative}: includes {folder}/, above or beside {layer}/")
for fault in faults:
    print(fault)
print(f"{len(faults)} include(s) against the layers")
sys.exit(1 if faults else 0)
