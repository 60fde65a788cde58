#!/usr/bin/python
"""Stand-in for ansible.windows.win_package with an MSI on the workstation (state present): the
ProductCode from product_id or read from the MSI (msiinfo); nothing happens when that product is
installed. Otherwise "msiexec /i": its exit code is the behaviour msiexec_rc (default 0); on
success the MSI's files are put on the stand-in disk (msiextract, below C:\\Program Files: the
MSI's folders start at ProgramFiles64Folder), a product with the same UpgradeCode is replaced (a
major upgrade) and the properties given are kept with the product, as msiexec reads them. As the
real module: an exit code not in expected_return_code fails, 3010 sets reboot_required."""
import os
import shlex
import shutil
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ansible.windows.plugins.module_utils.standin import (
    behaviour, load_products, record, save_products)


def msi_properties(module, path):
    done = subprocess.run(["msiinfo", "export", path, "Property"], capture_output=True, text=True)
    if done.returncode != 0:
        module.fail_json(msg="failed to read the MSI '%s': %s" % (path, done.stderr.strip()))
    rows = (line.split("\t", 1) for line in done.stdout.splitlines()[3:])
    return {row[0]: row[1] for row in rows if len(row) == 2}


def install_files(path):
    """The MSI's files, extracted, as C:\\Program Files\\... names on the stand-in disk."""
    work = tempfile.mkdtemp()
    try:
        subprocess.run(["msiextract", "-C", work, path], check=True, capture_output=True)
        for folder, _, files in os.walk(work):
            relative = os.path.relpath(folder, work)
            if relative == ".":
                continue
            name = "C:\\Program Files\\" + relative.replace("/", "\\")
            os.makedirs(name, exist_ok=True)
            for file in files:
                shutil.copyfile(os.path.join(folder, file), name + "\\" + file)
    finally:
        shutil.rmtree(work)


def main():
    options = dict(path=dict(type="str"), product_id=dict(type="str", aliases=["productid"]),
                arguments=dict(type="raw"),
                state=dict(type="str", default="present", choices=["absent", "present"]),
                expected_return_code=dict(type="list", elements="int", default=[0, 3010]),
                log_path=dict(type="str"), chdir=dict(type="str"),
                provider=dict(type="str", default="auto"))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    record("ansible.windows.win_package", module.params)
    path, state = module.params["path"], module.params["state"]
    if state != "present" or not path or not path.lower().endswith(".msi"):
        module.fail_json(msg="the stand-in installs an MSI on the workstation only")
    if not os.path.isfile(path):
        module.fail_json(msg="the file at the path '%s' cannot be reached" % path)
    properties = msi_properties(module, path)
    product_id = module.params["product_id"] or properties["ProductCode"]
    products = load_products()
    if product_id in products:
        module.exit_json(changed=False, reboot_required=False)
    arguments = module.params["arguments"] or ""
    if isinstance(arguments, list):
        arguments = " ".join(arguments)
    command = 'msiexec.exe /i "%s" /qn /norestart %s' % (path, arguments)
    rc = behaviour("msiexec_rc", 0)
    if rc not in module.params["expected_return_code"]:
        module.fail_json(msg="unexpected rc from '%s': see rc, stdout, and stderr for more details"
                         % command, rc=rc, stdout="", stderr="", reboot_required=False)
    if not module.check_mode:
        install_files(path)
        products = {code: product for code, product in products.items()
                    if product["upgrade_code"] != properties.get("UpgradeCode")}
        products[product_id] = {"name": properties.get("ProductName"),
                                "version": properties.get("ProductVersion"),
                                "upgrade_code": properties.get("UpgradeCode"),
                                "properties": dict(word.split("=", 1) for word in shlex.split(arguments)
                                                   if "=" in word)}
        save_products(products)
    # failed stated, as the real module does: Ansible takes an rc other than 0 for a failure.
    module.exit_json(changed=True, rc=rc, reboot_required=rc == 3010, failed=False)


if __name__ == "__main__":
    main()
