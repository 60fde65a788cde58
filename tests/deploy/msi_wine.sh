#!/usr/bin/env bash
# The MSI of the cross-built program installed and removed by msiexec under Wine, in a Wine
# prefix of its own: the files land in Program Files\Norvex\Deskforge with the Start-menu
# shortcut and MIRRORURL as the registry value the installed program reads; WinVerifyTrust
# finds the installed program's Authenticode signature (made here with a throw-away
# certificate, as is the MSI's) present and intact, and a copy with one changed byte not; the
# installed program installs the SSL Tunnel from a loopback mirror named only in its settings
# file; the next version installed over it without MIRRORURL replaces it and keeps that value
# and the administrator's deskforge.json; the removal takes the package's files and leaves
# deskforge.json.
# Usage: msi_wine.sh PROGRAM.exe FONTS_DIR SETUP.exe VERIFY_TRUST.exe
#   SETUP.exe          the stand-in installer (tests/support/test_setup.cpp, exit code 0)
#   VERIFY_TRUST.exe   prints WinVerifyTrust's answer for a file (tests/support/verify_trust.c)
set -euo pipefail
program=$1
fonts=$2
setup=$3
verify_trust=$4
here=$(dirname "$0")
root=$(cd "$here/../.." && pwd)
source "$here/../support/checks.sh"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  stop_wine_prefix
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

version=$(sed -n 's/^project(norvex_deskforge VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
release=norvex_deskforge-$version-win64
mkdir "$release"
cp "$program" "$release/norvex_deskforge.exe"
# Signed as a release is, with a throw-away certificate; the MSI too.
source "$here/../support/code_signing.sh"
make_ca "Deskforge Test CA"
make_signer "Deskforge Test CA" "Deskforge Test Signer" "throw-away"
export DESKFORGE_SIGN_PKCS12=$work/signer.p12 DESKFORGE_SIGN_PASSWORD=throw-away
unset DESKFORGE_SIGN_TIMESTAMP_URL
"$root/scripts/sign-windows.sh" "$release/norvex_deskforge.exe" >/dev/null
signed=$work/signed.exe
cp "$release/norvex_deskforge.exe" "$signed"
cp -r "$fonts" "$release/fonts"
echo readme >"$release/README.txt"
echo notices >"$release/THIRD-PARTY-NOTICES.txt"
cp "$root/packaging/deskforge.example.json" "$release/"
"$root/scripts/build-msi.sh" "$release" "$version" deskforge.msi
"$root/scripts/sign-windows.sh" deskforge.msi >/dev/null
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
check '[ -f "$installed/norvex_deskforge.exe" ] && cmp -s "$signed" "$installed/norvex_deskforge.exe"' \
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

# WinVerifyTrust's answers as Explorer asks (generic policy, no revocation check):
# 0x00000000 trusted; 0x800b0109 CERT_E_UNTRUSTEDROOT, the throw-away root not being trusted
# (Wine 8 accepts it and answers 0: a present and intact signature is all this shows);
# 0x800b0100 TRUST_E_NOSIGNATURE; 0x80096010 TRUST_E_BAD_DIGEST. For an MSI, Wine 8 finds the
# signature but does not hash the contents (a changed byte answers 0 too): there the signature's
# presence is all it shows.
cp "$installed/norvex_deskforge.exe" changed.exe
text_offset=$(x86_64-w64-mingw32-objdump -h changed.exe | awk '$2 == ".text" { print $6 }')
python3 - changed.exe "$text_offset" <<'PY'
import sys
path, offset = sys.argv[1], int(sys.argv[2], 16) + 16
data = bytearray(open(path, "rb").read())
data[offset] ^= 0xFF
open(path, "wb").write(data)
PY
cp "$program" unsigned.exe
# file | the answers that pass | what it shows
trust_cases=(
  "$exe|0x00000000 0x800b0109|the installed program's signature is present and intact"
  "Z:$work/changed.exe|0x80096010|a copy with one changed byte of its code: bad digest"
  "Z:$work/unsigned.exe|0x800b0100|the unsigned program: no signature"
  "Z:$work/deskforge.msi|0x00000000 0x800b0109|the MSI's signature is present"
)
for case in "${trust_cases[@]}"; do
  IFS='|' read -r file accepted text <<<"$case"
  answer=$(wine "$verify_trust" "$file" 2>/dev/null </dev/null | tr -d '\r') || true
  check '[[ " $accepted " == *" $answer "* ]]' "WinVerifyTrust: $text ($answer)"
done

# The installed program installs the SSL Tunnel (one package: one download, one installer)
# from a loopback mirror that only its settings file names, the package made here with the
# stand-in installer and so a digest other than the built-in one. The installer runs in the
# program's work folder, gone when the run ends: DESKFORGE_SETUP_RECORD has it write its
# arguments here too.
mkdir www
python3 "$root/tests/support/make_package.py" www/SSL.zip 0 "$setup"
digest=$(sha256sum www/SSL.zip | cut -d' ' -f1)
check '! grep -qF "$digest" config.out' "the test package's digest is not the built-in one"
python3 -u - "$work/www" >mirror.port 2>mirror.log <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1])
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -s mirror.port ] && break; sleep 0.1; done
mirror=http://127.0.0.1:$(cat mirror.port)
printf '{\n  "mirror_url": "%s",\n  "packages": {"SSL.zip": {"sha256": "%s"}}\n}\n' \
  "$mirror" "$digest" >"$installed/deskforge.json"
# Wine reports every folder, Program Files too, as changeable by users: without
# --allow-unsafe-location the run would stop with exit 78.
code=0
DESKFORGE_SETUP_RECORD="Z:$work/setup-ran.txt" \
  wine "$exe" --run ssl-tunnel --allow-unsafe-location >run.txt 2>run.err </dev/null || code=$?
tr -d '\r' <run.txt >run.out
check '[ $code = 0 ] && grep -qF "Status: Keldane SSL Tunnel installed successfully!" run.out' \
  "the installed program installs the SSL Tunnel unattended (exit $code)"
check 'grep -qF "\"GET /SSL.zip HTTP/1.1\" 200" mirror.log' \
  "the package came from the settings file's mirror"
check '[ "$(tr -d "\r" <setup-ran.txt 2>/dev/null)" = "/S /v/qn" ]' \
  "its installer ran, with the catalogue's arguments"
check 'tr -d "\r" <"$installed/norvex_install.log" |
  grep -qF "INFO - Settings: ${exe%norvex_deskforge.exe}deskforge.json"' \
  "the log beside the program names the settings file"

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
