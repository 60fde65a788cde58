#!/usr/bin/env bash
# The deployment role run by ansible-playbook against this machine with the local connection:
# a full setup on a demo workstation reports changed and keeps the log file; the same play again
# leaves the host alone (nothing changed), while other arguments run again; a run with a bad PCC
# fails with the exit-code-64 message even on a first run (no artefacts folder yet), one from a
# folder users can change with the exit-code-78 message, and one without administrator rights
# with the exit-code-77 message. The MSI given for this host stops it before anything runs, with
# its properties rendered for win_package. The Windows play passes the syntax check, and every
# task of the role gives its module only options it has.
# Usage: ansible_role.sh PROGRAM PROJECT_DIR MIRROR_PORT
set -euo pipefail
program=$(realpath "$1")
project=$2
port=$3
source "$(dirname "$0")/../support/checks.sh"
start_scratch
serve_demo_mirror "$port"

# Ansible's own files stay in the scratch folder.
export ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_LOCAL_TEMP=$scratch/ansible-tmp
export ANSIBLE_REMOTE_TEMP=$scratch/ansible-remote ANSIBLE_CONFIG=$project/deploy/ansible/ansible.cfg
export ANSIBLE_ROLES_PATH=$project/deploy/ansible/roles ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0
export DESKFORGE_DEMO_ROOT=$scratch/workstation
install=$scratch/program
artifacts=$scratch/artifacts

# play NAME EXTRA_VARS_JSON [OPTION...]: runs the local play with the options; output in
# $scratch/NAME.txt, exit code in $code.
play() {
  code=0
  ansible-playbook "${@:3}" -i localhost, "$project/deploy/ansible/local.yml" \
    -e "{\"deskforge_program_src\": \"$program\", \"deskforge_install_dir_posix\": \"$install\",
         \"deskforge_wrapper\": [\"$project/demo/workstation.sh\"],
         \"deskforge_artifacts_dir\": \"$artifacts\"}" -e "$2" >"$scratch/$1.txt" 2>&1 </dev/null || code=$?
  echo "-- $1: exit $code"
}
recap() { grep -E '^localhost +:' "$scratch/$1.txt"; }
# The result line of the task that runs the program.
ran() { grep -A1 -F 'TASK [deskforge : Run the operation unattended]' "$scratch/$1.txt" | tail -1; }

# The first run of all: no artefacts folder exists yet.
play bad-pcc '{"deskforge_operation": "full-setup", "deskforge_pcc": "38;XX", "deskforge_cid": "123456"}'
check '[ $code = 2 ] && recap bad-pcc | grep -qE "failed=1"' "a bad PCC fails the host"
check 'grep -qF "exited with 64: bad arguments, nothing ran." "$scratch/bad-pcc.txt" &&
  grep -qF "PCC contains invalid characters" "$scratch/bad-pcc.txt" && [ -f "$artifacts/localhost/events.jsonl" ]' \
  "the first run's failure carries the exit-code-64 message and keeps its artefacts"

play full '{"deskforge_operation": "full-setup", "deskforge_pcc": "38XX", "deskforge_cid": "123456"}'
check '[ $code = 0 ] && recap full | grep -qE "failed=0" && ran full | grep -qx "changed: \[localhost\]"' \
  "a full setup reports changed"
check 'grep -qF "INFO - Configured PCC: 38XX | CID: 123456" "$artifacts/localhost/norvex_install.log"' \
  "the log file is kept as an artefact"
check 'python3 -c "import json,sys; e=[json.loads(l) for l in open(sys.argv[1])]; assert e[-1][\"type\"]==\"finished\" and e[-1][\"exit_code\"]==0" \
  "$artifacts/localhost/events.jsonl"' "the JSON events are kept as an artefact"
check '"$project/demo/check_workstation.sh" "$DESKFORGE_DEMO_ROOT" "$install" >/dev/null' \
  "the full setup placed every file"

# The same play again: the recorded successful run with the same program, arguments and
# settings leaves the host alone.
rm -f "$install/norvex_install.log"
play again '{"deskforge_operation": "full-setup", "deskforge_pcc": "38XX", "deskforge_cid": "123456"}'
check '[ $code = 0 ] && recap again | grep -qE "changed=0 .*failed=0" && grep -qF "already succeeded on localhost (exit code 0)" "$scratch/again.txt" &&
  ! grep -qF "TASK [deskforge : Run the operation unattended]" "$scratch/again.txt" && [ ! -e "$install/norvex_install.log" ]' \
  "the same play again changes nothing and runs nothing"
# A settings file beside the program makes it another run.
printf '{}\n' >"$install/deskforge.json"
play settings '{"deskforge_operation": "full-setup", "deskforge_pcc": "38XX", "deskforge_cid": "123456"}'
check '[ $code = 0 ] && ran settings | grep -qx "changed: \[localhost\]"' "a new settings file runs the operation again"
rm "$install/deskforge.json"

# Elevated from a folder another user owns: the program refuses, the host fails with the reason.
if [ "$(id -u)" -eq 0 ]; then
  mkdir "$scratch/unsafe-program"
  chown nobody "$scratch/unsafe-program"
  play unsafe '{"deskforge_operation": "run-as-admin", "deskforge_install_dir_posix": "'"$scratch"'/unsafe-program"}'
  check '[ $code = 2 ] && recap unsafe | grep -qE "failed=1" &&
    grep -qF "exited with 78: users without administrator rights can change the program'\''s folder, nothing ran." "$scratch/unsafe.txt" &&
    grep -qF "(the folder is owned by nobody (uid" "$scratch/unsafe.txt"' \
    "a folder users can change fails the host with the exit-code-78 message"
fi

# Without administrator rights (the program started as an ordinary user): the host fails, so
# that a recap never looks clean while nothing ran.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$scratch"
  mkdir -m 777 "$scratch/user-workstation"
  DESKFORGE_DEMO_ROOT=$scratch/user-workstation play user '{"deskforge_operation": "run-as-admin",
    "deskforge_wrapper": ["runuser", "-u", "nobody", "--", "'"$project"'/demo/workstation.sh"]}'
  check '[ $code = 2 ] && recap user | grep -qE "failed=1" &&
    grep -qF "exited with 77: no administrator rights, nothing ran" "$scratch/user.txt" &&
    grep -qF "Missing Administrator privileges" "$artifacts/localhost/events.jsonl"' \
    "no administrator rights: the host fails with the exit-code-77 message; the events are kept"
fi

# The MSI is for Windows workstations: given for this host, the role fails it before it copies or
# runs anything. The facts (-v) show the MSI's properties as win_package gets them.
: >"$scratch/deskforge.msi"
play msi '{"deskforge_operation": "run-as-admin", "deskforge_msi_src": "'"$scratch"'/deskforge.msi",
  "deskforge_mirror_url": "https://mirror.agency.example/packages",
  "deskforge_file_share_url": "https://files.agency.example"}' -v
check '[ $code = 2 ] && recap msi | grep -qE "failed=1" &&
  grep -qF "The MSI installs on Windows workstations only; localhost runs" "$scratch/msi.txt" &&
  ! grep -qF "TASK [deskforge : Copy the program]" "$scratch/msi.txt" &&
  ! grep -qF "TASK [deskforge : Run the operation unattended]" "$scratch/msi.txt"' \
  "the MSI given for a host that is not Windows fails it before anything runs"
check 'grep -qF "\"deskforge_msi_arguments\": \"MIRRORURL=\\\"https://mirror.agency.example/packages\\\" FILESHAREURL=\\\"https://files.agency.example\\\"\"" "$scratch/msi.txt"' \
  "the MSI's properties quoted for msiexec: MIRRORURL=\"…\" FILESHAREURL=\"…\""

check 'ansible-playbook -i "$project/deploy/ansible/inventory.example.yml" --syntax-check "$project/deploy/ansible/windows.yml" >"$scratch/syntax.txt" 2>&1' \
  "the Windows play passes the syntax check"
# What the syntax check leaves out, for the tasks only Windows hosts run: each module's options.
check 'python3 "$project/tests/deploy/ansible_task_options.py" "$project"/deploy/ansible/roles/deskforge/tasks/*.yml >"$scratch/options.txt" ||
  { cat "$scratch/options.txt"; false; }' \
  "every task of the role gives its module only options it has and all it requires"
check 'ansible-doc ansible.windows.win_command >/dev/null 2>&1' "the Windows collection is installed"

finish
