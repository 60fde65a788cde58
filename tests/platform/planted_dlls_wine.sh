#!/usr/bin/env bash
# DLLs planted beside the Windows program under the names of the system DLLs it loads while
# running (OPENGL32 for GLFW and Dear ImGui, DWMAPI and the input libraries for GLFW, the
# delay-loaded BCrypt, CRYPT32 and SECUR32) are not loaded: main limits library loading to the
# system folder first thing. Wine looks in a program's folder first only for DLLs set to
# native-first, so these are, as Windows does for every DLL that is no KnownDLL. A control
# program loading them by name the default way picks up every planted copy, so the check cannot
# pass because the planting does not work.
# Usage: planted_dlls_wine.sh PROGRAM.exe PLANTED.dll LOAD_LIBRARY.exe
set -euo pipefail
program=$1
planted=$2
loader=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../support/checks.sh"

names=(opengl32 dwmapi dinput8 xinput1_4 bcrypt crypt32 secur32)
cp "$program" "$loader" "$work/"
[ -d "$(dirname "$program")/fonts" ] && cp -r "$(dirname "$program")/fonts" "$work/"
for name in "${names[@]}"; do cp "$planted" "$work/$name.dll"; done
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$(IFS=,; echo "${names[*]}")=n,b"
loaded() { (cd "$work" && ls -- *.dll.loaded 2>/dev/null | sed 's/\.loaded$//' | sort | tr '\n' ' '); }

# The control: every planted copy is picked up by a program that has not limited the search.
(cd "$work" && wine "./$(basename "$loader")" "${names[@]/%/.dll}" >/dev/null 2>&1) || true
expected=$(printf '%s.dll\n' "${names[@]}" | sort | tr '\n' ' ')
check '[ "$(loaded)" = "$expected" ]' "the default search order loads the planted copies ($(loaded))"
rm -f "$work"/*.loaded

# The program: its window appears (GL, DWM and input libraries loaded from the system folder)
# and no planted copy was loaded.
exe="$work/$(basename "$program")"
close_wine_desktop
xvfb-run -a -s "-ac -screen 0 1280x800x24" bash -c "
  wine '$exe' >'$work/wine.log' 2>&1 & pid=\$!
  id=
  for i in \$(seq 1 600); do
    sleep 0.2
    id=\$(xdotool search --onlyvisible --name 'Norvex Deskforge' 2>/dev/null | head -n1 || true)
    [ -n \"\$id\" ] && break
  done
  sleep 2
  kill \$pid 2>/dev/null || true
  wait \$pid 2>/dev/null || true
  [ -n \"\$id\" ] && touch '$work/window.shown'
" || true
check '[ -f "$work/window.shown" ]' "the program's window appears"
check '[ -z "$(loaded)" ]' "the program loads no planted copy (loaded: $(loaded))"
finish
