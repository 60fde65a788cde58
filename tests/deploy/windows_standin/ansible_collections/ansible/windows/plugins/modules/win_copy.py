#!/usr/bin/python
"""Stand-in for ansible.windows.win_copy: a file from the controller (src; over the local
connection the controller's path is readable here) or content, to dest. Unchanged when dest
already holds the same bytes; the destination's folder must exist."""
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import (
    checksum, directory_of, record)


def main():
    module = AnsibleModule(argument_spec=dict(src=dict(type="str"), content=dict(type="str"),
                                              dest=dict(type="str", required=True),
                                              force=dict(type="bool", default=True),
                                              remote_src=dict(type="bool", default=False),
                                              backup=dict(type="bool", default=False),
                                              decrypt=dict(type="bool", default=True),
                                              local_follow=dict(type="bool", default=True)),
                           mutually_exclusive=[["src", "content"]],
                           required_one_of=[["src", "content"]],
                           supports_check_mode=True)
    record("ansible.windows.win_copy", module.params)
    src, content, dest = module.params["src"], module.params["content"], module.params["dest"]
    if src is not None and not os.path.isfile(src):
        module.fail_json(msg="Cannot copy src file: '%s' as it does not exist" % src)
    if content is not None:
        handle, src = tempfile.mkstemp()
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(content)
    try:
        if os.path.isdir(dest) or dest.endswith("\\"):
            dest = dest.rstrip("\\") + "\\" + os.path.basename(module.params["src"] or "source")
        parent = directory_of(dest)
        if not os.path.isdir(parent):
            module.fail_json(msg="Destination directory '%s' does not exist" % parent, dest=dest)
        wanted = checksum(src)
        changed = not os.path.exists(dest) or (module.params["force"] and checksum(dest) != wanted)
        if changed and not module.check_mode:
            shutil.copyfile(src, dest)
        module.exit_json(changed=changed, dest=dest, checksum=wanted, size=os.path.getsize(src),
                         src=module.params["src"])
    finally:
        if content is not None:
            os.remove(src)


if __name__ == "__main__":
    main()
