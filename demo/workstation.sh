#!/usr/bin/env bash
# The demo workstation: a sandbox folder laid out like the system drive of a Windows
# workstation, and the environment that points a program at it.
#
# usage: demo/workstation.sh [--fresh] [PROGRAM [ARGS...]]
#
# Creates the sandbox (default build/demo-workstation, or $DESKFORGE_DEMO_ROOT) and runs PROGRAM
# in it, or an interactive shell when no PROGRAM is given. --fresh first empties a sandbox that
# this script made. The environment:
#   SystemDrive        {sandbox}/C
#   PROGRAMDATA        {sandbox}/C/ProgramData
#   PROGRAMFILES(x86)  {sandbox}/C/Program Files (x86)
#   USERPROFILE        {sandbox}/C/Users/agent
#   APPDATA            {sandbox}/C/Users/agent/AppData/Roaming
#   LOCALAPPDATA       {sandbox}/C/Users/agent/AppData/Local
#   DESKFORGE_DEMO_ROOT  the sandbox; the stand-ins and demo installers record each call in
#                        its calls.log, one line per call
#   DESKFORGE_REGISTRY_DIR  {sandbox}/registry: the registry's hives as .reg files
#   PATH               demo/bin first: the stand-ins for "cmd", "msiexec", "taskkill",
#                      "powershell", "netsh" and "ipconfig"
#
# PROGRAMFILES(x86) is not a name a shell variable can have: this script cannot be sourced, and
# it hands the value over with env(1). bash passes such a name on to what it starts, /bin/sh
# (dash) does not; so start PROGRAM through this script last, inside any /bin/sh wrapper
# (xvfb-run is one).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${DESKFORGE_DEMO_ROOT:-$here/../build/demo-workstation}
marker=.deskforge-demo-workstation

fresh=
if [ "${1:-}" = "--fresh" ]; then
  fresh=yes
  shift
fi

mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ -n "$fresh" ] && [ -n "$(ls -A "$root")" ]; then
  # Only a folder this script made is emptied, never one that DESKFORGE_DEMO_ROOT names by mistake.
  if [ ! -f "$root/$marker" ]; then
    echo "workstation.sh: $root is not a demo workstation (no $marker); not emptying it" >&2
    exit 1
  fi
  find "$root" -mindepth 1 -delete
fi
touch "$root/$marker"

drive=$root/C
profile=$drive/Users/agent
mkdir -p "$drive/ProgramData" "$drive/Program Files (x86)" "$profile/Desktop" \
  "$profile/AppData/Roaming" "$profile/AppData/Local"

export DESKFORGE_DEMO_ROOT=$root
export SystemDrive=$drive
export PROGRAMDATA=$drive/ProgramData
export USERPROFILE=$profile
export APPDATA=$profile/AppData/Roaming
export LOCALAPPDATA=$profile/AppData/Local
export DESKFORGE_REGISTRY_DIR=$root/registry
export PATH=$here/bin:$PATH

if [ $# -eq 0 ]; then
  echo "Demo workstation in $root (SystemDrive $SystemDrive); exit the shell to leave it."
  set -- "${SHELL:-/bin/bash}"
fi
exec env "PROGRAMFILES(x86)=$drive/Program Files (x86)" "$@"
