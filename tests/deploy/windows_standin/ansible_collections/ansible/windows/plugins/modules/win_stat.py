#!/usr/bin/python
"""Stand-in for ansible.windows.win_stat: exists, size and checksum (sha1 unless named)."""
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import checksum, record


def main():
    options = dict(path=dict(type="str", required=True, aliases=["dest"]),
                get_checksum=dict(type="bool", default=True),
                checksum_algorithm=dict(type="str", default="sha1",
                                        choices=["md5", "sha1", "sha256", "sha384", "sha512"]),
                follow=dict(type="bool", default=False))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    record("ansible.windows.win_stat", module.params)
    path = module.params["path"]
    stat = {"exists": os.path.exists(path)}
    if stat["exists"]:
        stat.update(path=path, isdir=os.path.isdir(path), size=os.path.getsize(path))
        if not stat["isdir"] and module.params["get_checksum"]:
            stat["checksum"] = checksum(path, module.params["checksum_algorithm"])
    module.exit_json(changed=False, stat=stat)


if __name__ == "__main__":
    main()
