#!/usr/bin/python
"""Stand-in for ansible.windows.win_command with argv: runs the program the first argument
names. An .exe on the stand-in disk is a Python script (the stand-in program), run with this
Python; its Windows exit code, which a Linux exit status cannot hold, is the one it writes to the
file named by DESKFORGE_STANDIN_EXIT_FILE, else its exit status. As the real module: rc 2 and
"Failed to run" when there is no such program, a failure for any other exit code that is not 0,
always changed; standard output as the program wrote it (not stripped)."""
import datetime
import os
import subprocess
import sys
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import record


def main():
    module = AnsibleModule(argument_spec=dict(argv=dict(type="list", elements="str"),
                                              cmd=dict(type="str"), _raw_params=dict(type="str"),
                                              chdir=dict(type="str"), creates=dict(type="str"),
                                              removes=dict(type="str"), stdin=dict(type="str")),
                           supports_check_mode=False)
    record("ansible.windows.win_command", module.params)
    argv = module.params["argv"]
    if not argv:
        module.fail_json(msg="the stand-in runs argv only")
    raw = subprocess.list2cmdline(argv)
    if not os.path.isfile(argv[0]):
        module.fail_json(msg="Failed to run: '%s': The system cannot find the file specified" % raw,
                         rc=2, cmd=raw)
    handle, exit_file = tempfile.mkstemp()
    os.close(handle)
    try:
        start = datetime.datetime.utcnow()
        done = subprocess.run([sys.executable] + argv, capture_output=True,
                              input=(module.params["stdin"] or "").encode(),
                              env=dict(os.environ, DESKFORGE_STANDIN_EXIT_FILE=exit_file))
        end = datetime.datetime.utcnow()
        with open(exit_file, encoding="utf-8") as written:
            rc = int(written.read() or done.returncode)
    finally:
        os.remove(exit_file)
    result = dict(changed=True, cmd=raw, rc=rc, stdout=done.stdout.decode(),
                  stderr=done.stderr.decode(), start=str(start), end=str(end),
                  delta=str(end - start))
    if rc != 0:
        module.fail_json(msg="non-zero return code", **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
