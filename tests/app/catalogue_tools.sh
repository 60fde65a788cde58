#!/usr/bin/env bash
# The agency's build host: the catalogue of the demo packages made with --make-catalogue, a key
# pair made and the catalogue signed with openssl, and --verify-catalogue's verdict on it, on a
# byte changed, on another key's signature, on a missing signature and on a missing package.
# Neither tool needs administrator rights or a workstation.
# Usage: catalogue_tools.sh PROGRAM PROJECT_DIR
set -euo pipefail
program=$1
project=$2
source "$(dirname "$0")/../support/checks.sh"
start_scratch
cd "$scratch"
mkdir www
python3 "$project/demo/build_packages.py" www >/dev/null
for name in agency other; do
  openssl ecparam -name prime256v1 -genkey -noout -out $name.key
  openssl ec -in $name.key -pubout -out $name.pem 2>/dev/null
done

code=0
"$program" --make-catalogue www --serial 7 >catalogue.json 2>make.err || code=$?
check '[ "$code" -eq 0 ] && [ ! -s make.err ]' "--make-catalogue exits with 0"
check 'python3 -c "import json,sys; c=json.load(open(\"catalogue.json\")); sys.exit(0 if c[\"serial\"] == 7 and len(c[\"packages\"]) == 6 else 1)"' \
  "the catalogue has serial 7 and the six packages"
check '[ "$(python3 -c "import json; print(json.load(open(\"catalogue.json\"))[\"packages\"][\"SSL.zip\"][\"sha256\"])")" = "$(sha256sum www/SSL.zip | cut -d" " -f1)" ]' \
  "each package's digest is its SHA-256"
check '[ "$(python3 -c "import json; print(json.load(open(\"catalogue.json\"))[\"packages\"][\"SSL.zip\"][\"size\"])")" = "$(stat -c %s www/SSL.zip)" ]' \
  "each package's size is its size in bytes"

openssl dgst -sha256 -sign agency.key -out catalogue.json.sig catalogue.json
verify() {
  code=0
  "$program" --verify-catalogue "$1" --key "$2" >verify.out 2>verify.err || code=$?
}
verify catalogue.json agency.pem
check '[ "$code" -eq 0 ] && grep -qx "Catalogue accepted: serial 7 of .*Z" verify.out && [ ! -s verify.err ]' \
  "a good signature is accepted (exit 0)"
verify catalogue.json other.pem
check '[ "$code" -eq 1 ] && [ "$(cat verify.err)" = "Catalogue refused: catalogue.json: the signature is not verified by the configured key (a byte changed, or signed with another key)" ]' \
  "another key refuses it with one line (exit 1)"
sed 's/"serial": 7/"serial": 8/' catalogue.json >changed.json
cp catalogue.json.sig changed.json.sig
verify changed.json agency.pem
check '[ "$code" -eq 1 ] && [ "$(wc -l <verify.err)" -eq 1 ] && grep -q "the signature is not verified" verify.err' \
  "a changed byte is refused (exit 1)"
cp catalogue.json unsigned.json
verify unsigned.json agency.pem
check '[ "$code" -eq 1 ] && grep -q "^Catalogue refused: unsigned.json: its signature unsigned.json.sig cannot be read" verify.err' \
  "a missing signature is refused (exit 1)"
rm www/norvex.zip
code=0
"$program" --make-catalogue www --serial 8 >short.json 2>make.err || code=$?
check '[ "$code" -eq 1 ] && grep -q "norvex.zip" make.err' "--make-catalogue names a missing package (exit 1)"
python3 -c "import json; c=json.load(open('catalogue.json')); del c['packages']['norvex.zip']; open('short.json','w').write(json.dumps(c))"
openssl dgst -sha256 -sign agency.key -out short.json.sig short.json
verify short.json agency.pem
check '[ "$code" -eq 1 ] && [ "$(cat verify.err)" = "Catalogue refused: short.json: it has no entry for norvex.zip, which this operation installs" ]' \
  "a catalogue without a package is refused (exit 1)"
finish
