"""The local connection, with the stand-in workstation's disk as the working folder of every
command (the local connection itself runs them in the playbook's folder) and of fetched files'
relative paths."""
from ansible.plugins.connection.local import Connection as LocalConnection

DOCUMENTATION = """
name: local_disk
short_description: the local connection, run in the stand-in workstation's disk
description:
  - Runs modules on this host as the local connection does, in the folder that stands for the
    stand-in Windows workstation's disk.
author: Norvex Deskforge
options:
  disk:
    description: the folder that stands for the workstation's disk
    required: true
    vars:
      - name: deskforge_standin_disk
"""


class Connection(LocalConnection):
    transport = "deskforge_standin.workstation.local_disk"

    def exec_command(self, cmd, in_data=None, sudoable=True):
        self.cwd = self.get_option("disk")
        return super().exec_command(cmd, in_data=in_data, sudoable=sudoable)

    def fetch_file(self, in_path, out_path):
        self.cwd = self.get_option("disk")
        return super().fetch_file(in_path, out_path)
