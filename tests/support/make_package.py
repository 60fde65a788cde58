#!/usr/bin/env python3
"""Writes a package archive for the pipeline tests: SSL/setup.exe (a script that exits with
the given code and leaves a marker file) and SSL/readme.txt.

usage: make_package.py OUT.zip EXIT_CODE|busy1618 [SETUP_PROGRAM]

busy1618: the installer finds another installation running (exits with 1618) on its first run
in a folder and succeeds on the next. With SETUP_PROGRAM (the Windows tests), that program is
packed as SSL/setup.exe instead of the script; it must itself behave so.
"""
import sys
import zipfile

out, code = sys.argv[1], sys.argv[2]
if code == "busy1618":
    ending = "[ -f busy ] && exit 0\n: > busy\nexit 1618\n"
else:
    ending = "exit %d\n" % int(code)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    setup = zipfile.ZipInfo("SSL/setup.exe", date_time=(2026, 1, 1, 0, 0, 0))
    setup.external_attr = 0o100755 << 16
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as program:
            z.writestr(setup, program.read())
    else:
        z.writestr(setup, "#!/bin/sh\necho \"$@\" > installed.txt\n" + ending)
    z.writestr(zipfile.ZipInfo("SSL/readme.txt", date_time=(2026, 1, 1, 0, 0, 0)), "Norvex SSL Tunnel\n")
