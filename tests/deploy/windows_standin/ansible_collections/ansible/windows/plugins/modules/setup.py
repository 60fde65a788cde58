#!/usr/bin/python
"""Stand-in for the Windows facts: a Windows 11 workstation (os_family Windows)."""
from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import record


def main():
    options = dict(gather_subset=dict(type="list", elements="str", default=["all"]),
                gather_timeout=dict(type="int", default=10),
                filter=dict(type="list", elements="str", default=[]),
                fact_path=dict(type="path"))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    record("ansible.windows.setup", module.params)
    facts = {
        "os_family": "Windows",
        "system": "Win32NT",
        "distribution": "Microsoft Windows 11 Enterprise",
        "distribution_version": "10.0.22631.0",
        "architecture": "64-bit",
        "hostname": "STANDIN-WS",
        "env": {
            "ProgramFiles": "C:\\Program Files",
            "ProgramData": "C:\\ProgramData",
            "SystemRoot": "C:\\Windows",
            "TEMP": "C:\\Windows\\Temp",
        },
    }
    module.exit_json(changed=False, ansible_facts=facts)


if __name__ == "__main__":
    main()
