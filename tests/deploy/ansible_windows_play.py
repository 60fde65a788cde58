#!/usr/bin/env python3
"""The Windows play (deploy/ansible/windows.yml) run against stand-in Windows workstations: the
modules of ansible.windows that the role calls are stand-ins (tests/deploy/windows_standin/, found
first on the collection path only here) that run on this host, keep a record of every call and
answer as the real ones do; the program is tests/deploy/standin_program.py, installed from a real
MSI made by scripts/build-msi.sh or copied. One workstation per case of the table, each with its
own disk (a folder in the scratch folder) and behaviour: the program's exit code, msiexec's.

The play runs twice with the same inputs. The first run: the MSI copied to C:\\Windows\\Temp and
installed with MIRRORURL and FILESHAREURL, or the program copied; the program run with the
documented arguments; each exit code mapped as docs/deployment.md's table says; the log file and
the JSON events fetched into the artefacts folder. The second run leaves every workstation whose
run succeeded alone (nothing changed, nothing ran) and runs the others again.

usage: ansible_windows_play.py PROJECT_DIR
Prints "ok: ..." or "FAIL: ..." per check; exits 1 if any failed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

project = os.path.abspath(sys.argv[1])
here = os.path.join(project, "tests", "deploy")
INSTALL_DIR = "C:\\Program Files\\Norvex\\Deskforge"
PROGRAM = INSTALL_DIR + "\\norvex_deskforge.exe"
MSI_NAME = "norvex_deskforge-1.0.0-win64.msi"
MSI_DEST = "C:\\Windows\\Temp\\" + MSI_NAME
MIRROR = "https://mirror.agency.example/packages"
FILE_SHARE = "https://files.agency.example"
CODES = {"deskforge_pcc": "38XX", "deskforge_cid": "123456"}

# name: (the role's variables for the host, the workstation's behaviour, what the first run
# gives: "changed", "restart" (changed, restart required) or the failure message's beginning,
# a text the message must hold too).
CASES = {
    "msi-ok": ({"msi": True}, {}, "changed", None),
    "msi-restart": ({"msi": True}, {"msiexec_rc": 3010}, "restart",
                    "The MSI on msi-restart asked for a restart (exit code 3010)"),
    "copy-restart": ({}, {"exit": 3010}, "restart",
                     "an installer asked for a restart (exit code 3010)"),
    "copy-errors": ({}, {"exit": 1},
                    "norvex_deskforge --run full-setup exited with 1: the operation finished with "
                    "errors or failed.", "Full setup finished with errors."),
    "copy-stopped": ({}, {"exit": 2},
                     "norvex_deskforge --run full-setup exited with 2: the operation stopped at a "
                     "failed step.", "Full setup stopped at a failed step."),
    "bad-arguments": ({"deskforge_pcc": "38;XX"}, {"exit": 64},
                      "norvex_deskforge --run full-setup exited with 64: bad arguments, nothing ran.",
                      "PCC contains invalid characters"),
    "not-admin": ({}, {"exit": 77},
                  "norvex_deskforge --run full-setup exited with 77: no administrator rights, "
                  "nothing ran; connect as an administrator or use become.",
                  "administrator rights are required; nothing was run"),
    "unsafe-folder": ({}, {"exit": 78},
                      "norvex_deskforge --run full-setup exited with 78: users without administrator "
                      "rights can change the program's folder, nothing ran.",
                      "can be changed by users without administrator rights"),
    "agents-running": ({"deskforge_if_agents_running": "fail"}, {"exit": 1618},
                       "norvex_deskforge --run full-setup exited with 1618: agent programs are "
                       "running (--if-agents-running fail), nothing ran; try again later.",
                       "Agent programs are running: Lumidor."),
    # The MSI installs into Program Files; a program folder elsewhere holds no program.
    "msi-elsewhere": ({"msi": True, "deskforge_install_dir_windows": "D:\\Tools\\Deskforge"}, {},
                      "Failed to run: 'D:\\Tools\\Deskforge\\norvex_deskforge.exe",
                      "cannot find the file"),
}
SUCCEEDS = ("changed", "restart")

passed = failed = 0


def check(condition, text):
    global passed, failed
    print(("ok: " if condition else "FAIL: ") + text)
    passed, failed = passed + bool(condition), failed + (not condition)


def read(path):
    """The file's text, line ends as they are; None when it is missing."""
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def documented_argv(variables):
    """The command line docs/deployment.md gives for the case's variables."""
    return [variables.get("deskforge_install_dir_windows", INSTALL_DIR) + "\\norvex_deskforge.exe",
            "--run", "full-setup", "--json", "--pcc", variables.get("deskforge_pcc", "38XX"),
            "--cid", "123456", "--source", "mirror", "--on-step-failure", "stop",
            "--if-agents-running", variables.get("deskforge_if_agents_running", "end")]


class Run:
    """One run of the play: its JSON report and, per host, the stand-in calls it made."""

    def __init__(self, scratch, env, offsets):
        done = subprocess.run(["ansible-playbook", "-i", os.path.join(scratch, "inventory.yml"),
                               os.path.join(project, "deploy", "ansible", "windows.yml")],
                              env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.code = done.returncode
        try:
            self.report = json.loads(done.stdout)
        except json.JSONDecodeError:
            sys.exit("FAIL: the play gave no JSON report:\n" + done.stdout + done.stderr)
        self.calls = {}
        for host in CASES:
            with open(os.path.join(scratch, host, "standin_calls.jsonl"), encoding="utf-8") as f:
                lines = f.readlines()
            self.calls[host] = [json.loads(line) for line in lines[offsets.get(host, 0):]]
            offsets[host] = len(lines)

    def stats(self, host):
        return self.report["stats"][host]

    def results(self, host, task=None):
        """The host's task results in order, as (task name without the role's, result)."""
        found = [(t["task"]["name"].removeprefix("deskforge : "), t["hosts"][host])
                 for p in self.report["plays"] for t in p["tasks"] if host in t["hosts"]]
        return [(name, result) for name, result in found if task in (None, name)]

    def failure(self, host):
        return next((r.get("msg", "") for _, r in self.results(host) if r.get("failed")), None)

    def messages(self, host):
        return [r.get("msg", "") for _, r in self.results(host) if r.get("msg")]

    def module_calls(self, host, module):
        return [c["args"] for c in self.calls[host] if c["module"] == "ansible.windows." + module]


def main():
    scratch = tempfile.mkdtemp()
    try:
        run_cases(scratch)
    finally:
        if os.environ.get("KEEP_SCRATCH"):
            print("scratch folder kept: " + scratch)
        else:
            shutil.rmtree(scratch)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def run_cases(scratch):
    # The release folder with the stand-in program, made into the MSI as a release is.
    release = os.path.join(scratch, "release")
    os.makedirs(os.path.join(release, "fonts"))
    program = os.path.join(here, "standin_program.py")
    shutil.copyfile(program, os.path.join(release, "norvex_deskforge.exe"))
    for name in ("README.txt", "THIRD-PARTY-NOTICES.txt", "fonts/stand-in.ttf"):
        with open(os.path.join(release, name), "w", encoding="utf-8") as f:
            f.write("stand-in\n")
    shutil.copyfile(os.path.join(project, "packaging", "deskforge.example.json"),
                    os.path.join(release, "deskforge.example.json"))
    msi = os.path.join(scratch, MSI_NAME)
    subprocess.run([os.path.join(project, "scripts", "build-msi.sh"), release, "1.0.0", msi],
                   check=True)

    artifacts = os.path.join(scratch, "artifacts")
    hosts = {}
    for host, (variables, behaviour, _, _) in CASES.items():
        disk = os.path.join(scratch, host)
        os.makedirs(os.path.join(disk, "C:\\Windows\\Temp"))
        with open(os.path.join(disk, "standin_behaviour.json"), "w", encoding="utf-8") as f:
            json.dump(behaviour, f)
        role = {key: value for key, value in variables.items() if key != "msi"}
        if variables.get("msi"):
            role.update(deskforge_msi_src=msi, deskforge_mirror_url=MIRROR,
                        deskforge_file_share_url=FILE_SHARE)
        hosts[host] = dict(role, deskforge_standin_disk=disk)
    inventory = {"workstations": {"hosts": hosts, "vars": dict(
        CODES, ansible_connection="deskforge_standin.workstation.local_disk",
        ansible_python_interpreter=sys.executable, ansible_facts_modules=["ansible.windows.setup"],
        deskforge_program_src=program, deskforge_artifacts_dir=artifacts)}}
    with open(os.path.join(scratch, "inventory.yml"), "w", encoding="utf-8") as f:
        json.dump(inventory, f)

    # The stand-in collections come first on the collection path in this process only; Ansible's
    # own files stay in the scratch folder, and no Python cache is written into the sources.
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(here, "windows_standin"),
               ANSIBLE_HOME=os.path.join(scratch, "ansible-home"),
               ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "ansible-tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(scratch, "ansible-remote"),
               ANSIBLE_CONFIG=os.path.join(project, "deploy", "ansible", "ansible.cfg"),
               ANSIBLE_ROLES_PATH=os.path.join(project, "deploy", "ansible", "roles"),
               ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_FORKS="4", PYTHONDONTWRITEBYTECODE="1")
    offsets = {}
    first = Run(scratch, env, offsets)
    check(first.code == 2, "the first run fails the failing workstations (exit %d)" % first.code)
    check(all(first.module_calls(host, "setup") for host in CASES),
          "every workstation's facts came from the stand-in ansible.windows.setup")

    for host, (variables, _, outcome, text) in CASES.items():
        disk = os.path.join(scratch, host)
        stats, failure = first.stats(host), first.failure(host)
        if outcome in SUCCEEDS:
            check(stats["failures"] == 0 and stats["changed"] > 0 and failure is None,
                  "%s: the first run changes the workstation (%s)" % (host, failure or stats))
        else:
            check(stats["failures"] == 1 and failure is not None and failure.startswith(outcome)
                  and text in failure, "%s: the host fails with %r (got %r)" % (host, outcome, failure))
        restart = [r["ansible_facts"]["deskforge_restart_required"] for _, r in
                   first.results(host, "Note a restart required by an installer (exit code 3010)")
                   if "ansible_facts" in r]
        if outcome in SUCCEEDS:
            check(restart == [outcome == "restart"],
                  "%s: deskforge_restart_required is %s" % (host, outcome == "restart"))
        if outcome == "restart":
            check(any(text in message for message in first.messages(host)),
                  "%s: the restart is noted: %r" % (host, text))

        if variables.get("msi"):
            copies = first.module_calls(host, "win_copy")
            check(copies and copies[0]["src"] == msi and copies[0]["dest"] == MSI_DEST,
                  "%s: the MSI is copied to %s" % (host, MSI_DEST))
            installs = first.module_calls(host, "win_package")
            check(len(installs) == 1 and installs[0]["path"] == MSI_DEST
                  and installs[0]["state"] == "present"
                  and installs[0]["arguments"]
                  == 'MIRRORURL="%s" FILESHAREURL="%s"' % (MIRROR, FILE_SHARE),
                  "%s: the MSI is installed with MIRRORURL and FILESHAREURL (%s)" % (
                      host, installs and installs[0]["arguments"]))
            # As msiexec reads the command line: each property's value without the quotes.
            products = json.loads(read(os.path.join(disk, "standin_products.json")) or "{}")
            check([p["properties"] for p in products.values()]
                  == [{"MIRRORURL": MIRROR, "FILESHAREURL": FILE_SHARE}],
                  "%s: the installed product has the properties' values (%s)" % (host, products))
            check(os.path.isfile(os.path.join(disk, PROGRAM)),
                  "%s: the MSI put the program into %s" % (host, INSTALL_DIR))
        else:
            copies = first.module_calls(host, "win_copy")
            check(copies and copies[0]["src"] == program and copies[0]["dest"] == PROGRAM
                  and not first.module_calls(host, "win_package"),
                  "%s: the program is copied to %s, no MSI installed" % (host, PROGRAM))
        commands = first.module_calls(host, "win_command")
        check([c["argv"] for c in commands] == [documented_argv(variables)],
              "%s: the program runs with the documented arguments (%s)" % (
                  host, [c["argv"] for c in commands]))

        if outcome.startswith("Failed to run"):
            continue
        # The artefacts: the program's standard output (its JSON events) and its log file.
        kept = os.path.join(artifacts, host)
        output = first.results(host, "Run the operation unattended")
        written = output and [line for line in output[0][1]["stdout"].splitlines() if line.strip()]
        check(written and all(json.loads(line) for line in written)
              and read(os.path.join(kept, "events.jsonl")) == "".join(line + "\n" for line in written),
              "%s: the JSON events are kept, one per line ended by LF" % host)
        log = read(os.path.join(disk, INSTALL_DIR + "\\norvex_install.log"))
        check(log and read(os.path.join(kept, "norvex_install.log")) == log,
              "%s: the log file is fetched" % host)

    second = Run(scratch, env, offsets)
    for host, (variables, _, outcome, _) in CASES.items():
        stats = second.stats(host)
        ran = second.module_calls(host, "win_command")
        if outcome in SUCCEEDS:
            check(stats["changed"] == 0 and stats["failures"] == 0 and not ran
                  and any("already succeeded on %s" % host in m for m in second.messages(host)),
                  "%s: the same play again changes nothing and runs nothing (%s)" % (host, stats))
        else:
            check(stats["failures"] == 1 and len(ran) == 1,
                  "%s: the same play again runs the program again and fails the host" % host)
        if variables.get("msi"):
            msi_tasks = [r for name, r in second.results(host)
                         if name in ("Copy the MSI", "Install the program from the MSI")]
            check(len(msi_tasks) == 2
                  and not any(r.get("changed") or r.get("skipped") for r in msi_tasks),
                  "%s: the MSI is neither copied nor installed again" % host)


if __name__ == "__main__":
    sys.exit(main())
