#!/usr/bin/python
"""Stand-in for ansible.windows.win_file: state directory, file or absent."""
import os
import shutil

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import record


def main():
    options = dict(path=dict(type="str", required=True, aliases=["dest", "name"]),
                state=dict(type="str", choices=["absent", "directory", "file", "touch"]))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    record("ansible.windows.win_file", module.params)
    path, state = module.params["path"], module.params["state"]
    if state == "directory":
        if os.path.isfile(path):
            module.fail_json(msg="path %s is not a directory" % path)
        changed = not os.path.isdir(path)
        if changed:
            os.makedirs(path)
    elif state == "absent":
        changed = os.path.lexists(path)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif changed:
            os.remove(path)
    else:
        if not os.path.exists(path):
            module.fail_json(msg="path %s will not be created" % path)
        changed = False
    module.exit_json(changed=changed, path=path)


if __name__ == "__main__":
    main()
