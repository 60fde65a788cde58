#!/usr/bin/env bash
# Lists what the demo workstation's sandbox holds and marks the files a full setup leaves there;
# also names anything a workflow left behind in the work folder (the program's folder).
#
# usage: demo/check_workstation.sh [SANDBOX [WORK_FOLDER]]
# Defaults: $DESKFORGE_DEMO_ROOT or build/demo-workstation, and build/demo/src.
# Exit status 0 when every file of a full setup is in place and the work folder is clean.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${1:-${DESKFORGE_DEMO_ROOT:-$here/../build/demo-workstation}}
work=${2:-$here/../build/demo/src}
if [ ! -d "$root" ]; then
  echo "No demo workstation at $root (demo/workstation.sh makes one)." >&2
  exit 1
fi
root=$(cd "$root" && pwd)

pf="C/Program Files (x86)"
lumidor="$pf/Norvex/Lumidor"
profile=C/Users/agent
full_setup=(
  # the installers of the packages
  "C/kd/swdir/swrun.exe"
  "$pf/Norvex/SSL Tunnel/NorvexSslTunnel.exe"
  "C/ProgramData/Webrix/webrix.cfg"
  "$lumidor/Norvex.Lumidor.App.exe"
  # the plug-in installers
  "$pf/Norvex/Installer/exchange.msi.installed"
  "$pf/Norvex/Installer/Seatwise.msi.installed"
  "$pf/Norvex/Installer/Norvex_Ticketswap_Installer.msi.installed"
  "$lumidor/Plugins/Bagwarden/Bagwarden.Plugin.dll"
  "$lumidor/Plugins/Multiroute/Multiroute.Plugin.dll"
  # desktop, Pricemint and profile files, the connection files
  "C/kd/swdir/desktop.ini"
  "$pf/Common Files/Keldane International Shared/pricemint.cfg"
  "$profile/AppData/Local/settings.xml"
  "$profile/AppData/Roaming/profile.xml"
  "$profile/AppData/Roaming/Norvex/Lumidor/Lumidor.QueueCountConfig.xml"
  "C/kd/machine/hostlink32.ini"
  # the YQT plug-in and desktop files
  "$lumidor/PluginLocations/YQT.xml"
  "$lumidor/Plugins/LumidorPluginYQT.dll"
  "$lumidor/Plugins/CustomPlugin.dll"
  "$lumidor/Plugins/0900.00.HLT.Plugin.dll"
  "C/kd/swdir/desktop.exe"
  "C/kd/swdir/Desktopservice.dll"
  "$profile/Desktop/Keldane Desktop.lnk"
)
# What the workflows download or extract and remove again: each operation works in a private
# folder of its own (deskforge-work-*) in the program's folder; nothing else is left there.
leftovers=(KeldaneDesktop.zip SSL.zip webrix.zip Lumidor.zip Utils.zip norvex.zip YQT.xml
  LumidorPluginYQT.dll CustomPlugin.dll 0900.00.HLT.Plugin.dll desktop.exe "Keldane Desktop.lnk"
  Desktopservice.dll "Keldane TCP-IP (32-bit).lnk" KeldaneDesktop SSL Lumidor Utils Norvex norvex)

echo "Demo workstation: $root (C/ is the system drive)"
files=$(cd "$root" && find C -type f | LC_ALL=C sort | sed 's/^/  /')
echo "Files:"
echo "${files:-  (none yet)}"
calls=0
[ ! -f "$root/calls.log" ] || calls=$(wc -l <"$root/calls.log")
echo "Calls to the stand-ins, installers and agent programs: $calls, in $root/calls.log"

echo "A full setup leaves:"
missing=0
for file in "${full_setup[@]}"; do
  if [ -f "$root/$file" ]; then
    echo "  ✔ $file"
  else
    echo "  ✘ $file (not there)"
    missing=$((missing + 1))
  fi
done
echo "$((${#full_setup[@]} - missing)) of ${#full_setup[@]} in place."

left=0
if [ -d "$work" ]; then
  work=$(cd "$work" && pwd)
  for name in "${leftovers[@]}"; do
    if [ -e "$work/$name" ]; then
      [ $left -gt 0 ] || echo "Left in the work folder $work:"
      echo "  $name"
      left=$((left + 1))
    fi
  done
  for folder in "$work"/deskforge-work-*; do
    [ -e "$folder" ] || continue
    [ $left -gt 0 ] || echo "Left in the work folder $work:"
    echo "  $(basename "$folder")/ (an operation's work folder)"
    left=$((left + 1))
  done
  [ $left -gt 0 ] || echo "The work folder $work holds none of the downloaded or extracted files."
  [ ! -f "$work/norvex_install.log" ] || echo "The program's log: $work/norvex_install.log"
fi
[ $missing -eq 0 ] && [ $left -eq 0 ]
