#!/usr/bin/env bash
# Serves the demo packages as the agency's mirror on http://127.0.0.1:${DEMO_MIRROR_PORT:-8750}
# until stopped; the server ends with this script. With DEMO_PROGRAM (the program), the mirror
# also publishes the signed catalogue deskforge-catalogue.json (publish_catalogue.sh, the demo's
# test key).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
www=${DEMO_WWW:-$here/www}
python3 "$here/build_packages.py" "$www"
rm -f "$www/deskforge-catalogue.json" "$www/deskforge-catalogue.json.sig"
[ -z "${DEMO_PROGRAM:-}" ] || "$here/publish_catalogue.sh" "$DEMO_PROGRAM" "$www"
python3 -m http.server --bind 127.0.0.1 --directory "$www" "${DEMO_MIRROR_PORT:-8750}" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT INT TERM
wait $server
