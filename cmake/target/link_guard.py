#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the link of tarn.sys (as CMake's linker launcher).

Once driver/ defines DriverEntry and all twelve exports, the link is the
plain link and every failure fails the build.  Before that, the image is
necessarily unfinished: a link that fails only on undefined references
between the driver's own files is reported and tolerated, so that the
objects (which always compile strictly) can be built while the rest of the
driver is being written.  An undefined import (a routine the kernel's import libraries
lack) still fails.

usage: link_guard.py --sources DRIVER_DIR -- LINK COMMAND...
"""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # runs from the source tree; leave no cache there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarn_entry_points  # noqa: E402


# What an otherwise sound link of an unfinished driver prints.
BENIGN = re.compile(r"undefined reference to|more undefined references to|: in function `"
                    r"|ld returned 1 exit status|cannot find entry symbol")
# ld names an import thunk _imp__Name@N (one underscore dropped on i386).
IMPORT = re.compile(r"^_{1,2}imp_")


def output_of(command):
    for i, arg in enumerate(command[:-1]):
        if arg == "-o":
            return command[i + 1]
    return None


def main(argv):
    if len(argv) < 4 or argv[0] != "--sources" or argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    sources, command = argv[1], argv[3:]
    result = subprocess.run(command, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    if result.returncode == 0:
        sys.stderr.write(result.stderr)
        return 0
    missing = tarn_entry_points.missing_from(sources)
    undefined = sorted(set(re.findall(r"undefined reference to `([^']+)'", result.stderr)))
    other = [line for line in result.stderr.splitlines()
             if line.strip() and not BENIGN.search(line)]
    no_entry = "cannot find entry symbol" in result.stderr
    if not missing or not (undefined or no_entry) or other \
            or any(IMPORT.match(u) for u in undefined):
        sys.stderr.write(result.stderr)
        return result.returncode
    out = output_of(command)
    if out and os.path.exists(out):
        os.remove(out)
    print(f"warning: tarn.sys not linked yet: driver/ does not define {', '.join(missing)}"
          + (f"; still undefined: {', '.join(undefined)}" if undefined else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
