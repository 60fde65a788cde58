#!/usr/bin/env bash
# scripts/build-msi.sh on a release folder made here (a small Windows program as the program,
# the fonts folder with a licence subfolder): the MSI's tables hold what a per-machine
# installation into Program Files\Norvex\Deskforge needs: every file in its folder, the
# Start-menu shortcut to the program, the two settings values in the 64-bit registry, the fixed
# upgrade code with a major upgrade, the project's version. Signed with a throw-away certificate,
# it verifies.
set -euo pipefail
here=$(dirname "$0")
root=$(cd "$here/../.." && pwd)
source "$here/../support/checks.sh"
source "$here/../support/code_signing.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

upgrade_code="{C537B4F8-C112-4FB4-8928-DBF79D36D354}"
version=$(sed -n 's/^project(norvex_deskforge VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
release=norvex_deskforge-$version-win64
mkdir -p "$release/fonts/licences"
printf 'int main(void) { return 0; }\n' >tiny.c
x86_64-w64-mingw32-gcc -s -o "$release/norvex_deskforge.exe" tiny.c
echo readme >"$release/README.txt"
echo notices >"$release/THIRD-PARTY-NOTICES.txt"
cp "$root/packaging/deskforge.example.json" "$release/"
for font in DejaVuSans.ttf Symbola_hint.ttf; do echo "$font" >"$release/fonts/$font"; done
echo licence >"$release/fonts/licences/DejaVu.txt"
echo sums >"$release/SHA256SUMS.txt"

rc=0
"$root/scripts/build-msi.sh" "$release" "$version" out.msi >build.out 2>&1 || rc=$?
check '[ "$rc" -eq 0 ] && [ ! -s build.out ]' "the MSI builds without a message (exit $rc)"
cat build.out
for table in File Component Directory Shortcut Registry Upgrade Property InstallExecuteSequence \
  CustomAction AppSearch RegLocator; do
  msiinfo export out.msi "$table" | tail -n +4 | tr -d '\r' >"$table.idt"
done

# The directory path of a Directory table entry: its DefaultDir names joined with "\", a system
# folder (DefaultDir ".") by its Id.
path_of() {
  awk -F'\t' -v d="$1" '
    { parent[$1] = $2; name[$1] = ($3 == "." ? $1 : $3) }
    END { p = ""; while (d != "" && d != "TARGETDIR") { p = (p == "" ? name[d] : name[d] "\\" p)
            d = parent[d] } print p }' Directory.idt
}
# Each file of the MSI as FOLDER\NAME, FOLDER from the Directory table.
while IFS=$'\t' read -r _ component file _; do
  directory=$(awk -F'\t' -v c="$component" '$1 == c { print $3 }' Component.idt)
  echo "$(path_of "$directory")\\$file"
done <File.idt | LC_ALL=C sort >files.txt
install_dir='ProgramFiles64Folder\Norvex\Deskforge'
{
  for f in norvex_deskforge.exe README.txt THIRD-PARTY-NOTICES.txt deskforge.example.json \
    fonts\\DejaVuSans.ttf fonts\\Symbola_hint.ttf fonts\\licences\\DejaVu.txt; do
    echo "$install_dir\\$f"
  done
} | LC_ALL=C sort >expected_files.txt
check 'diff expected_files.txt files.txt' "the File table holds the release's files in Program Files, nothing else"
check '! grep -q "deskforge.json" files.txt' "the settings file itself is not a file of the MSI"
check '! grep -q SHA256SUMS files.txt' "the SHA-256 list stays in the zip"
# Every component is a 64-bit one (msidbComponentAttributes64bit).
check '[ -s Component.idt ] && [ "$(awk -F"\t" "int(\$4 / 256) % 2 == 0" Component.idt | wc -l)" -eq 0 ]' \
  "every component is 64-bit"

# (awk for the fields: read would merge the empty ones)
field() { awk -F'\t' -v n="$1" '{ print $n }' Shortcut.idt; }
dir=$(field 2) name=$(field 3) component=$(field 4) target=$(field 5) workdir=$(field 12)
exe_component=$(awk -F'\t' '$3 == "norvex_deskforge.exe" { print $2 }' File.idt)
exe_file=$(awk -F'\t' '$3 == "norvex_deskforge.exe" { print $1 }' File.idt)
check '[ "$(wc -l <Shortcut.idt)" -eq 1 ] && [ "$dir" = ProgramMenuFolder ] && [ "$name" = "Norvex Deskforge" ]' \
  "one Start-menu shortcut \"Norvex Deskforge\""
check '[ "$target" = "[#$exe_file]" ] && [ "$component" = "$exe_component" ] && [ "$workdir" = INSTALLDIR ]' \
  "the shortcut starts the installed program in its folder"

# Registry: root 2 is HKLM; the component's 64-bit attribute puts it in the 64-bit view.
expected_registry=$'2\tSOFTWARE\\Norvex\\Deskforge\\\tCatalogKey\t[CATALOGKEY]\n2\tSOFTWARE\\Norvex\\Deskforge\\\tFileShareUrl\t[FILESHAREURL]\n2\tSOFTWARE\\Norvex\\Deskforge\\\tMirrorUrl\t[MIRRORURL]'
check '[ "$(cut -f2-5 Registry.idt | sed "s/\\\\$//; s/Deskforge\t/Deskforge\\\\\t/" | LC_ALL=C sort)" = "$expected_registry" ]' \
  "the registry values MirrorUrl, FileShareUrl and CatalogKey under HKLM\\SOFTWARE\\Norvex\\Deskforge from the properties"
registry_component=$(cut -f6 Registry.idt | sort -u)
check '[ "$(awk -F"\t" -v c="$registry_component" "\$1 == c { print int(\$4 / 256) % 2 }" Component.idt)" = 1 ]' \
  "the registry values are written in the 64-bit view"
check 'awk -F"\t" "\$2 == 2 && \$3 == \"SOFTWARE\\\\Norvex\\\\Deskforge\" && int(\$5 / 16) % 2" RegLocator.idt | grep -q MirrorUrl' \
  "an upgrade reads the earlier MirrorUrl from the 64-bit view"
check 'grep -q "^KeepMirrorUrl	NOT MIRRORURL AND SAVEDMIRRORURL" InstallExecuteSequence.idt && grep -q "^KeepFileShareUrl	NOT FILESHAREURL AND SAVEDFILESHAREURL" InstallExecuteSequence.idt && grep -q "^KeepCatalogKey	NOT CATALOGKEY AND SAVEDCATALOGKEY" InstallExecuteSequence.idt' \
  "an upgrade given neither property keeps the earlier values"

# Upgrade rows: any earlier version up to this one (not included) is removed; a newer one is a downgrade.
check 'grep -qP "^\Q$upgrade_code\E\t\t\Q$version\E\t\t1\t\tWIX_UPGRADE_DETECTED$" Upgrade.idt' \
  "the major upgrade removes any earlier version"
check 'grep -qP "^\Q$upgrade_code\E\t\Q$version\E\t\t\t2\t\tWIX_DOWNGRADE_DETECTED$" Upgrade.idt' \
  "a newer installed version is detected as a downgrade"
check 'grep -q "^RemoveExistingProducts	" InstallExecuteSequence.idt' "the earlier version is removed"
check 'grep -qx "UpgradeCode	$upgrade_code" Property.idt' "the fixed upgrade code"
check 'grep -qx "ProductVersion	$version" Property.idt' "the product version is the project's ($version)"
check 'grep -qx "ALLUSERS	1" Property.idt' "a per-machine installation"
check 'msiinfo suminfo out.msi | grep -q "^Template: x64;"' "a 64-bit package"

make_ca "Deskforge Test CA"
make_signer "Deskforge Test CA" "Deskforge Test Signer" test-password
rc=0
DESKFORGE_SIGN_PKCS12=$PWD/signer.p12 DESKFORGE_SIGN_PASSWORD=test-password \
  "$root/scripts/sign-windows.sh" out.msi >/dev/null 2>&1 || rc=$?
check '[ "$rc" -eq 0 ] && osslsigncode verify -CAfile "Deskforge Test CA.pem" -in out.msi >verify.out 2>&1' \
  "the signed MSI verifies against the certificate's CA"
check 'msiinfo export out.msi Property | tr -d "\r" | grep -qx "UpgradeCode	$upgrade_code"' "the signed MSI still reads"
finish
