#!/bin/bash
# The peer of full_setup_bench: the full setup's work done by hand with standard tools. The six
# downloads with curl, each checked against its SHA-256 with sha256sum, extracted with bsdtar
# (the tools archive with its password, the browser runtime into the ProgramData folder), the
# catalogue's install commands and the five plug-in command lines run with sh -c in the work
# folder, each archive deleted after its install, and at the end the work folder emptied as
# the program's clean-up does.
#
# Prints "seconds <s>", then one "step <s> <what>" line per step. Run it inside the demo
# workstation (demo/workstation.sh), whose stand-ins carry out the command lines.
#
# usage: full_setup_raw.sh MIRROR_URL WORK_FOLDER MANIFEST
set -euo pipefail
export LC_NUMERIC=C  # a full stop in $EPOCHREALTIME
mirror=$1
work=$2
manifest=$3
password=KDW@5813

# archive, folder it is extracted into ("" for the work folder), install command
packages=(
  "KeldaneDesktop.zip||KeldaneDesktop/setup.exe /S /v/qn"
  "SSL.zip||SSL/setup.exe /S /v/qn"
  "webrix.zip|$PROGRAMDATA|"
  "Lumidor.zip||Lumidor/setup.exe /quiet /norestart"
  "Utils.zip||"
  "norvex.zip||"
)
plugins=(
  "msiexec /passive /i Utils/exchange.msi"
  "msiexec /passive /i Utils/Seatwise.msi"
  "msiexec /passive /i Utils/Norvex_Ticketswap_Installer.msi"
  "Utils/KLVLumidorPluginBundle.exe /s"
  "Utils/PLV_Itinerary_Setup.exe /VERYSILENT /NORESTART /NOCANCEL"
)

mkdir -p "$work"
cd "$work"
# Time marks without starting a process: "<EPOCHREALTIME> <step>".
marks=()
mark() { marks+=("$EPOCHREALTIME $1"); }

mark start
for row in "${packages[@]}"; do
  IFS='|' read -r name target command <<<"$row"
  digest=$(awk -v n="$name" '$1 == n { print $3 }' "$manifest")
  mark "download $name"
  curl -sSf -o "$name" "$mirror/$name"
  mark "sha256sum $name"
  echo "$digest  $name" | sha256sum --check --quiet -
  mark "extract $name"
  if [ "$name" = Utils.zip ]; then
    bsdtar -xf "$name" --passphrase "$password"
  else
    bsdtar -xf "$name" ${target:+-C "$target"}
  fi
  if [ -n "$command" ]; then
    mark "install $command"
    sh -c "$command"
  fi
  rm -f "$name"
done
for command in "${plugins[@]}"; do
  mark "install $command"
  sh -c "$command"
done
mark "clean-up"
find . -mindepth 1 -delete
mark end

awk '{ t[NR] = $1; $1 = ""; what[NR] = substr($0, 2) }
     END {
       printf "seconds %.3f\n", t[NR] - t[1]
       for (i = 2; i < NR; ++i) printf "step %.3f %s\n", t[i + 1] - t[i], what[i]
     }' < <(printf '%s\n' "${marks[@]}")
