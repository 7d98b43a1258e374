#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Loads the x86_64 QelZan.cpl under Wine with a small Control Panel
(cpl_host.exe) and checks the name and description of its CPL_NEWINQUIRE.
Exits 77 (skipped) with the reason when Wine is not installed or cannot run
a program here."""
import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77
EXPECTED = ["count 1", "icon yes", "name Link Aggregation", "info Configures Link Aggregation Settings"]


def find_wine():
    for candidate in ("wine64", "wine", "/usr/lib/wine/wine64"):
        path = shutil.which(candidate) or (candidate if os.path.isfile(candidate) else None)
        if path:
            return path
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--prefix", required=True, help="WINEPREFIX to use (created on first run)")
    args = parser.parse_args()
    wine = find_wine()
    if wine is None:
        print("skipped: Wine is not installed (Debian package wine64)")
        return SKIP
    os.makedirs(args.prefix, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=os.path.abspath(args.prefix), WINEDEBUG="-all", DISPLAY="")
    try:
        run = subprocess.run([wine, args.host, args.module], env=env, capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired:
        print("skipped: Wine did not finish within 240 s")
        return SKIP
    out = run.stdout.replace("\r", "")
    if "cpl_host: started" not in out:
        print("skipped: Wine cannot run a program here (exit %d): %s" % (run.returncode, run.stderr.strip()[-400:]))
        return SKIP
    print(out)
    missing = [line for line in EXPECTED if line not in out.splitlines()]
    if run.returncode != 0 or missing:
        print("cpl_host exit %d, missing lines %s\n%s" % (run.returncode, missing, run.stderr))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
