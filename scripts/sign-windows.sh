#!/usr/bin/env bash
# Signs Windows programs and installers (.exe, .msi) with Authenticode, each file replaced whole:
# signed into a temporary file beside it, then renamed over it, so a failed signing leaves the
# file as it was.
# Usage: scripts/sign-windows.sh FILE...
# The certificate comes from the environment:
#   DESKFORGE_SIGN_PKCS12         the PKCS#12 file (.p12/.pfx) with the code-signing certificate,
#                                 its chain and its private key
#   DESKFORGE_SIGN_PASSWORD       that file's password (handed to osslsigncode in a file, never
#                                 on its command line or in this script's output)
#   DESKFORGE_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp authority, so the signature
#                                 stays valid after the certificate expires
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 FILE..." >&2; exit 64; }
pkcs12=${DESKFORGE_SIGN_PKCS12:-}
[ -n "$pkcs12" ] || { echo "DESKFORGE_SIGN_PKCS12 is not set: no certificate to sign with" >&2; exit 64; }
[ -f "$pkcs12" ] || { echo "DESKFORGE_SIGN_PKCS12: no file $pkcs12" >&2; exit 66; }

work=$(mktemp -d)
partial=""
trap 'rm -rf "$work"; [ -z "$partial" ] || rm -f "$partial"' EXIT
(umask 077 && printf '%s' "${DESKFORGE_SIGN_PASSWORD:-}" >"$work/password")
timestamp=()
if [ -n "${DESKFORGE_SIGN_TIMESTAMP_URL:-}" ]; then
  timestamp=(-ts "$DESKFORGE_SIGN_TIMESTAMP_URL")
fi

for file in "$@"; do
  [ -f "$file" ] || { echo "no file $file to sign" >&2; exit 66; }
  partial=$(mktemp "$file.signing.XXXXXX")
  rm -f "$partial"  # osslsigncode writes the output file itself
  if ! osslsigncode sign -pkcs12 "$pkcs12" -readpass "$work/password" -n "Norvex Deskforge" \
    -h sha256 "${timestamp[@]}" -in "$file" -out "$partial" >"$work/log" 2>&1; then
    echo "signing $file failed:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  mv -f "$partial" "$file"
  partial=""
  echo "signed $file"
done
