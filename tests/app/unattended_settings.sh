#!/usr/bin/env bash
# The settings as deployment tools give them: a settings file that is not valid is refused whole
# (exit 78, its message as an ERROR line, nothing downloaded), --print-config never shows the
# password, an installation runs against a mirror named only in the settings file with a
# package whose digest is not the built-in one, and no secret of the settings reaches any output
# or the log.
# Usage: unattended_settings.sh PROGRAM PROJECT_DIR BUILT_IN_MIRROR_PORT
set -euo pipefail
program=$1
project=$2
port=$(($3 + 2))  # not the built-in mirror: only the settings file names it
source "$(dirname "$0")/../support/checks.sh"
start_scratch
chmod 755 "$scratch"
place_program
cfg=$scratch/cfg
mkdir -p "$scratch/www" "$cfg"
chmod 755 "$cfg"
requests=$scratch/requests.log
python3 "$project/tests/support/make_package.py" "$scratch/www/SSL.zip" 0
digest=$(sha256sum "$scratch/www/SSL.zip" | cut -d' ' -f1)
serve_mirror "$port" SSL.zip "$requests"
: >"$requests"


mirror="http://127.0.0.1:$port"
good="{\"mirror_url\": \"$mirror\", \"archive_password\": \"Pw-only-in-the-file\",
 \"packages\": {\"SSL.zip\": {\"sha256\": \"$digest\"}}}"

# 1. Settings that are not valid: each gives its message (that of --print-config, from the same
# file) as an ERROR line and on standard error, exit 78, and no request reaches the mirror.
while IFS='|' read -r name where holds content; do
  rm -f "$work/deskforge.json" "$cfg/bad.json"
  args=()
  case $where in
    beside) printf '%b' "$content" >"$work/deskforge.json" ;;
    named) printf '%b' "$content" >"$cfg/bad.json"; args=(--config "$cfg/bad.json") ;;
    missing) args=(--config "$cfg/none.json") ;;
  esac
  run "print-$name" --print-config "${args[@]}"
  message=$(sed 's/^norvex_deskforge: //' "$scratch/print-$name.err")
  check '[ $code = 78 ] && [ ! -s "$scratch/print-$name.out" ] && [[ $message == *"$holds"* ]]' \
    "$name: --print-config exits 78 with the message"
  run "$name" --run ssl-tunnel "${args[@]}"
  check '[ $code = 78 ] && has "$name" "ERROR $message" && grep -qF "ERROR - $message" "$log" &&
    grep -qF "norvex_deskforge: $message" "$scratch/$name.err" && ! has "$name" "Status: "' \
    "$name: exit 78, the message as an ERROR line, in the log and on standard error; nothing ran"
  check '[ ! -s "$requests" ] && ! grep -sqv "^powershell" "$ws/calls.log"' \
    "$name: nothing downloaded or installed"
done <<TABLE
bad-json|named|line 3: not valid JSON|{\n  "mirror_url": "$mirror",\n  ]
unknown-key|named|line 1, key "mirror": unknown key|{"mirror": "$mirror"}
short-digest|beside|key "packages/SSL.zip/sha256": not a SHA-256 digest of 64 hexadecimal digits: "${digest:0:40}"|{"mirror_url": "$mirror", "packages": {"SSL.zip": {"sha256": "${digest:0:40}"}}}
ftp-url|named|key "mirror_url": not an http(s) URL: "ftp://127.0.0.1:$port"|{"mirror_url": "ftp://127.0.0.1:$port"}
missing-file|missing|$cfg/none.json: the file does not exist|
TABLE
rm -f "$work/deskforge.json"

# 2. --print-config: the effective settings as JSON, the password never shown; nothing runs.
printf '%s' "$good" >"$cfg/good.json"
run print --print-config --config "$cfg/good.json"
check '[ $code = 0 ] && python3 - "$scratch/print.out" "$cfg/good.json" "$mirror" "$digest" <<PY
import json, sys
shown = json.load(open(sys.argv[1]))
assert shown["settings_file"] == sys.argv[2], shown
assert shown["mirror_url"] == sys.argv[3], shown
assert shown["archive_password"] == "********", shown
assert shown["packages"]["SSL.zip"] == {"mirror_url": sys.argv[3] + "/SSL.zip",
    "file_id": shown["packages"]["SSL.zip"]["file_id"], "sha256": sys.argv[4]}, shown
PY' "--print-config shows the file's values as JSON, the password hidden"
check '! grep -rqF "Pw-only-in-the-file" "$scratch/print.out" "$scratch/print.err" && [ ! -e "$log" ]' \
  "--print-config never prints the password and writes no log"
run print-built-in --print-config
check '[ $code = 0 ] && python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d[\"settings_file\"] is None" "$scratch/print-built-in.out"' \
  "--print-config without a settings file: the built-in settings"
run print-extra --print-config --run ssl-tunnel
check '[ $code = 64 ] && grep -qF "is not used by --print-config" "$scratch/print-extra.err"' \
  "--print-config with --run is a bad argument"

# 3. An installation against the mirror named only in the settings file, with a package whose
# digest is not the built-in one.
run good --run ssl-tunnel --config "$cfg/good.json"
check '[ $code = 0 ] && has good "Status: Keldane SSL Tunnel installed successfully!" &&
  has good "INFO Settings: $cfg/good.json" && grep -qF "INFO - Settings: $cfg/good.json" "$log"' \
  "the settings file's mirror and digest: installed, the log names the file"
check 'grep -qF "GET /SSL.zip" "$requests"' "the package came from the settings file's mirror"

# 4. A settings file in a folder every user may write to is judged as the program's folder:
# exit 78 with the warning; --allow-unsafe-location runs it with the warning logged.
if [ "$(id -u)" -eq 0 ]; then
  open=$scratch/open
  mkdir -p "$open"
  chmod 777 "$open"
  cp "$cfg/good.json" "$open/settings.json"
  warning="WARNING The settings file's folder $open can be changed by users without administrator rights (the folder is writable by every user); keep the settings file beside the program or in a folder only administrators can change."
  : >"$requests"
  run open --run ssl-tunnel --config "$open/settings.json"
  check '[ $code = 78 ] && has open "$warning" && grep -qF "norvex_deskforge: ${warning#WARNING } Nothing was run" "$scratch/open.err" &&
    [ ! -s "$requests" ]' "a settings file in a folder users can change: exit 78 with the warning, nothing downloaded"
  run open-allowed --run ssl-tunnel --config "$open/settings.json" --allow-unsafe-location
  check '[ $code = 0 ] && has open-allowed "$warning"' "--allow-unsafe-location runs it, with the warning"
else
  echo "skipped: the settings file in an unsafe folder needs root, which alone makes a safe one"
fi

# 5. No secret in any text: settings holding a marker secret, not valid or sending the download
# to a mirror URL with a password that answers with an error, never show it on standard output
# (--json), on standard error or in the log; each gives its message with the secret hidden.
marker=Mk9SecretMarker
: >"$requests"
while IFS='|' read -r name holds content; do
  printf '%s' "$content" >"$cfg/$name.json"
  run "secret-$name" --json --run ssl-tunnel --config "$cfg/$name.json"
  check '[ $code != 0 ] && grep -qF -- "$holds" "$log" && ! grep -qF "$marker" "$log" \
    "$scratch/secret-$name.out" "$scratch/secret-$name.err"' \
    "$name: its message with the secret hidden; the secret on no output and in no log"
done <<TABLE
proxy-url|key "proxy": not a proxy URL http(s)://[user:password@]host:port: "http://svc:********@proxy.example:3128/x"|{"proxy": "http://svc:$marker@proxy.example:3128/x"}
ftp-url|key "mirror_url": not an http(s) URL: "ftp://svc:********@127.0.0.1:$port"|{"mirror_url": "ftp://svc:$marker@127.0.0.1:$port"}
bad-json|line 1: not valid JSON|{"archive_password": "$marker" "mirror_url": "$mirror"}
password-not-text|key "archive_password": expected a string|{"archive_password": ["$marker"]}
http-error|ERROR - Server returned HTTP 404 Not Found for http://svc:********@127.0.0.1:$port/missing/SSL.zip|{"archive_password": "$marker", "packages": {"SSL.zip": {"mirror_url": "http://svc:$marker@127.0.0.1:$port/missing/SSL.zip", "sha256": "$digest"}}}
TABLE
check 'grep -qF "GET /missing/SSL.zip" "$requests"' "the mirror URL with a password was asked for"
# That last file holds secrets and every user may read it: a WARNING names it.
check 'grep -qF "WARNING - The settings file $cfg/http-error.json holds a password (keys \"archive_password\", \"packages/SSL.zip/mirror_url\") and can be read by users without administrator rights (it is readable by every user); let only administrators and SYSTEM read it." "$log"' \
  "a settings file with secrets every user may read: a WARNING naming the file and its secrets"

finish
