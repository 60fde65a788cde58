#!/usr/bin/env bash
# The MSI of the cross-built program installed and removed by msiexec under Wine, in a Wine
# prefix of its own: the files land in Program Files\Norvex\Deskforge with the Start-menu
# shortcut and MIRRORURL as the registry value the installed program reads; the next version
# installed over it without MIRRORURL replaces it and keeps that value and the administrator's
# deskforge.json; the removal takes the package's files and leaves deskforge.json.
# Usage: msi_wine.sh PROGRAM.exe FONTS_DIR
set -euo pipefail
program=$1
fonts=$2
here=$(dirname "$0")
root=$(cd "$here/../.." && pwd)
source "$here/../support/checks.sh"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine keeps the prefix's server socket in a folder of its own under /tmp, named by the prefix's
# device and inode.
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -d "$WINEPREFIX" ]; then
    local server
    server=$(stat -c 'server-%D-%i' "$WINEPREFIX" | awk -F- '{ printf "%s-%s-%x", $1, $2, $3 }')
    for dir in "${TMPDIR:-/tmp}"/wine-*/"$server"; do
      [ -d "$dir" ] && rm -rf "$dir" && rmdir "$(dirname "$dir")" 2>/dev/null
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

version=$(sed -n 's/^project(norvex_deskforge VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
release=norvex_deskforge-$version-win64
mkdir "$release"
cp "$program" "$release/norvex_deskforge.exe"
cp -r "$fonts" "$release/fonts"
echo readme >"$release/README.txt"
echo notices >"$release/THIRD-PARTY-NOTICES.txt"
cp "$root/packaging/deskforge.example.json" "$release/"
"$root/scripts/build-msi.sh" "$release" "$version" deskforge.msi
# The next version, its README changed.
next=$(echo "$version" | awk -F. -v OFS=. '{ $NF += 1; print }')
cp -r "$release" next && echo "readme $next" >next/README.txt
"$root/scripts/build-msi.sh" next "$next" next.msi

wineboot -i >/dev/null 2>&1
wineserver -w
installed=$WINEPREFIX/drive_c/Program\ Files/Norvex/Deskforge
exe='C:\Program Files\Norvex\Deskforge\norvex_deskforge.exe'

code=0
wine msiexec /i deskforge.msi /qn MIRRORURL=http://127.0.0.1:9/one >install.out 2>&1 || code=$?
wineserver -w
check '[ $code = 0 ]' "msiexec /i exits 0 (got $code)"
check '[ -f "$installed/norvex_deskforge.exe" ] && cmp -s "$program" "$installed/norvex_deskforge.exe"' \
  "the program is in Program Files\\Norvex\\Deskforge"
check 'diff -r "$fonts" "$installed/fonts"' "the whole fonts folder is beside it"
check 'cmp -s "$root/packaging/deskforge.example.json" "$installed/deskforge.example.json"' \
  "the example settings file is beside it"
check '[ ! -e "$installed/deskforge.json" ]' "no settings file is installed"
# Windows puts a per-machine package's shortcut in the all-users Start menu; Wine's msiexec
# always resolves ProgramMenuFolder to the user's, so either one holds it here.
shortcuts() {
  find "$WINEPREFIX/drive_c/ProgramData" "$WINEPREFIX/drive_c/users" \
    -path '*/Start Menu/Programs/Norvex Deskforge.lnk'
}
shortcuts >shortcuts.txt
check '[ "$(wc -l <shortcuts.txt)" = 1 ]' "one Start-menu shortcut \"Norvex Deskforge\""
# The link's strings: the target path, the working folder (as UTF-16).
{ strings -a "$(head -1 shortcuts.txt)" && strings -a -el "$(head -1 shortcuts.txt)"; } >lnk.txt 2>/dev/null || true
# (strings may keep a length byte before a path)
check '{ cat lnk.txt; cut -c2- lnk.txt; } >paths.txt && grep -qxF "$exe" paths.txt &&
  grep -qxF "${exe%norvex_deskforge.exe}" paths.txt' \
  "it starts the installed program in its folder"
wine reg query 'HKLM\SOFTWARE\Norvex\Deskforge' /v MirrorUrl /reg:64 2>/dev/null | tr -d '\r' >reg.out || true
check 'grep -q "MirrorUrl[[:space:]]*REG_SZ[[:space:]]*http://127.0.0.1:9/one$" reg.out' \
  "MIRRORURL is the registry value MirrorUrl"

# Wine reports Program Files as changeable by users; --print-config runs nothing, so it reads
# the settings there all the same.
code=0
wine "$exe" --print-config >config.txt 2>config.err </dev/null || code=$?
tr -d '\r' <config.txt >config.out
check '[ $code = 0 ] && grep -qF "\"mirror_url\": \"http://127.0.0.1:9/one\"" config.out' \
  "the installed program reads the mirror from the registry (exit $code)"

printf '{\n  "mirror_url": "http://127.0.0.1:9/two"\n}\n' >"$installed/deskforge.json"
cp "$installed/deskforge.json" edited.json

# The next version over it, given no MIRRORURL.
code=0
wine msiexec /i next.msi /qn >upgrade.out 2>&1 || code=$?
wineserver -w
check '[ $code = 0 ] && [ "$(cat "$installed/README.txt")" = "readme $next" ]' \
  "msiexec /i of the next version exits 0 and replaces the files (got $code)"
wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 2>/dev/null |
  tr -d '\r' >uninstall.out || true
check '[ "$(grep -c "DisplayName[[:space:]]*REG_SZ[[:space:]]*Norvex Deskforge$" uninstall.out)" = 1 ] &&
  grep -q "DisplayVersion[[:space:]]*REG_SZ[[:space:]]*$next$" uninstall.out' \
  "the earlier version is gone: one Norvex Deskforge installed, version $next"
wine reg query 'HKLM\SOFTWARE\Norvex\Deskforge' /v MirrorUrl /reg:64 2>/dev/null | tr -d '\r' >reg.out || true
check 'grep -q "MirrorUrl[[:space:]]*REG_SZ[[:space:]]*http://127.0.0.1:9/one$" reg.out' \
  "the upgrade keeps the earlier MirrorUrl"
check 'cmp -s edited.json "$installed/deskforge.json"' "the upgrade keeps the edited deskforge.json"
code=0
wine msiexec /x next.msi /qn >remove.out 2>&1 || code=$?
wineserver -w
check '[ $code = 0 ]' "msiexec /x exits 0 (got $code)"
check '[ ! -e "$installed/norvex_deskforge.exe" ] && [ ! -e "$installed/fonts" ] &&
  [ ! -e "$installed/deskforge.example.json" ] && [ ! -e "$installed/README.txt" ]' \
  "the package's files are removed"
check '[ -z "$(shortcuts)" ]' "the shortcut is removed"
check '! wine reg query "HKLM\SOFTWARE\Norvex\Deskforge" /v MirrorUrl /reg:64 >/dev/null 2>&1' \
  "the registry value is removed"
check 'cmp -s edited.json "$installed/deskforge.json"' "the edited deskforge.json stays"
finish
