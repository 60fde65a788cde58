#!/usr/bin/env bash
# The per-machine MSI of a release folder, built with wixl from packaging/deskforge.wxs: the
# program, README.txt, THIRD-PARTY-NOTICES.txt, deskforge.example.json and the whole fonts
# folder (its files listed here, so a font added to the release is in the MSI too).
# Usage: scripts/build-msi.sh RELEASE_DIR VERSION OUTPUT.msi
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 RELEASE_DIR VERSION OUTPUT.msi" >&2; exit 64; }
wxs=$(cd "$(dirname "$0")/.." && pwd)/packaging/deskforge.wxs
release=$(cd "$1" && pwd)
version=$2
output=$(realpath -m "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fonts folder as the component group FontFiles, one component per file.
python3 - "$release" >"$work/fonts.wxs" <<'PY'
import hashlib, os, sys
from xml.sax.saxutils import quoteattr
release = sys.argv[1]
ids = []
def ident(kind, rel):
    return kind + hashlib.sha256(rel.encode()).hexdigest()[:32].upper()
def folder(rel, depth):
    pad = "  " * depth
    for name in sorted(os.listdir(os.path.join(release, rel))):
        path = rel + "/" + name
        if os.path.isdir(os.path.join(release, path)):
            print(f'{pad}<Directory Id="{ident("dir", path)}" Name={quoteattr(name)}>')
            folder(path, depth + 1)
            print(f"{pad}</Directory>")
        else:
            cid = ident("cmp", path)
            ids.append(cid)
            print(f'{pad}<Component Id="{cid}" Guid="*" Win64="yes">')
            print(f'{pad}  <File Id="{ident("fil", path)}" Name={quoteattr(name)} KeyPath="yes" '
                  f'Source={quoteattr("$(var.StageDir)/" + path)}/>')
            print(f"{pad}</Component>")
print('<?xml version="1.0" encoding="utf-8"?>')
print('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
print("<Fragment>")
print('<DirectoryRef Id="FontsDir">')
folder("fonts", 1)
print("</DirectoryRef>")
print('<ComponentGroup Id="FontFiles">')
for cid in ids:
    print(f'  <ComponentRef Id="{cid}"/>')
print("</ComponentGroup>")
print("</Fragment>")
print("</Wix>")
PY

# wixl reads sources relative to the folder it runs in.
cd "$(dirname "$release")"
wixl -a x64 -D Version="$version" -D StageDir="$(basename "$release")" -o "$work/out.msi" \
  "$wxs" "$work/fonts.wxs" 2> >(grep -v -e '^$' -e 'builder.vala:[0-9]*: unimplemented' >&2)
mv -f "$work/out.msi" "$output"
