#!/usr/bin/env bash
# scripts/sign-windows.sh with a throw-away code-signing certificate made here (a CA and a leaf
# for code signing, exported as PKCS#12): the signed program verifies against that CA and not
# against another, a changed byte of its code fails the verification, a wrong password leaves the
# file as it was, and the password never shows in the output.
set -euo pipefail
here=$(dirname "$0")
sign=$(cd "$here/../.." && pwd)/scripts/sign-windows.sh
source "$here/../support/checks.sh"
source "$here/../support/code_signing.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A tiny Windows program to sign.
printf 'int main(void) { return 7; }\n' >tiny.c
x86_64-w64-mingw32-gcc -O2 -s -o tiny.exe tiny.c

make_ca "Deskforge Test CA"
make_ca "Unrelated CA"
password='pw-7Qx!3 $not$echoed'
make_signer "Deskforge Test CA" "Deskforge Test Signer" "$password"
export DESKFORGE_SIGN_PKCS12=$PWD/signer.p12
unset DESKFORGE_SIGN_TIMESTAMP_URL

# Signing: the file replaced whole, nothing left beside it.
cp tiny.exe signed.exe
rc=0
DESKFORGE_SIGN_PASSWORD=$password "$sign" signed.exe >sign.out 2>&1 || rc=$?
check '[ "$rc" -eq 0 ]' "signing succeeds (exit $rc)"
check '! cmp -s tiny.exe signed.exe' "the file is replaced by its signed version"
check '[ "$(ls -A | grep -c "signed.exe")" -eq 1 ]' "no temporary file left beside it"

# The modified copy: one byte of the code section changed, the signature untouched.
cp signed.exe changed.exe
text_offset=$(x86_64-w64-mingw32-objdump -h changed.exe | awk '$2 == ".text" { print $6 }')
python3 - changed.exe "$text_offset" <<'PY'
import sys
path, offset = sys.argv[1], int(sys.argv[2], 16) + 16
data = bytearray(open(path, "rb").read())
data[offset] ^= 0xFF
open(path, "wb").write(data)
PY

# file | CA file | expected exit of the verification (0 passes, 1 fails) | text its output holds |
# what it shows
cases=(
  "signed.exe|Deskforge Test CA.pem|0|Deskforge Test Signer|signed program verifies against its CA"
  "signed.exe|Unrelated CA.pem|1|self-signed certificate in certificate chain|signed program fails against another CA"
  "changed.exe|Deskforge Test CA.pem|1|MISMATCH|a changed byte of the code fails the verification"
  "tiny.exe|Deskforge Test CA.pem|1||the unsigned program fails the verification"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file ca expected shown text <<<"$case"
  rc=0
  osslsigncode verify -CAfile "$ca" -in "$file" >verify.out 2>&1 || rc=$?
  check '[ "$((rc != 0))" -eq "$expected" ] && grep -qF -- "$shown" verify.out' "$text (exit $rc)"
done

# A wrong password: signing fails and the file stays as it was.
cp tiny.exe wrong.exe
rc=0
DESKFORGE_SIGN_PASSWORD='wrong-Zk8 password' "$sign" wrong.exe >wrong.out 2>&1 || rc=$?
check '[ "$rc" -ne 0 ]' "a wrong password fails the signing (exit $rc)"
check 'cmp -s tiny.exe wrong.exe' "the file stays unsigned and whole"
check '[ "$(ls -A | grep -c "wrong.exe")" -eq 1 ]' "no temporary file left after a failure"

check '! grep -qF "$password" sign.out' "the password is not in the output"
check '! grep -qF "wrong-Zk8" wrong.out' "a wrong password is not in the output either"
finish
