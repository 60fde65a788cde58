#!/usr/bin/env bash
# Publishes the demo mirror's signed catalogue, as an agency's build host does: the catalogue of
# the packages in WWW made by the program's --make-catalogue, the demo's installed rules
# (installed_rules.json) and versions added, signed with the demo's test key by openssl, and
# checked with --verify-catalogue as a workstation would.
# Usage: publish_catalogue.sh PROGRAM WWW [SERIAL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
www=$2
serial=${3:-1}
catalogue=$www/deskforge-catalogue.json
"$program" --make-catalogue "$www" --serial "$serial" >"$catalogue.new"
python3 - "$catalogue.new" "$here/installed_rules.json" <<'PY'
import json, sys
path, rules_path = sys.argv[1], sys.argv[2]
catalogue = json.load(open(path))
versions = {"KeldaneDesktop.zip": "7.2.0", "SSL.zip": "2.4.1", "webrix.zip": "1.0",
            "Lumidor.zip": "5.1.0"}
for archive, rule in json.load(open(rules_path)).items():
    catalogue["packages"][archive]["version"] = versions[archive]
    catalogue["packages"][archive]["installed"] = rule
open(path, "w").write(json.dumps(catalogue, indent=2) + "\n")
PY
mv "$catalogue.new" "$catalogue"
openssl dgst -sha256 -sign "$here/catalogue-test.key" -out "$catalogue.sig" "$catalogue"
"$program" --verify-catalogue "$catalogue" --key "$here/catalogue-test.pem" >/dev/null
