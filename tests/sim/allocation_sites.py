#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every allocation site of the driver, and what the systematic fault
injection did with it: failed, reached but never failed, or not reached.

The sites come from the code itself: each call of the service layer's
allocating routines (ZANMalloc, ZANMallocContiguous, ZANTimeout,
ZANInitializeLock) from a driver routine outside the service layer, found in
the disassembly of sim_allocation_faults.  What happened to them comes from
sim_allocation_faults' own report (run here, or read from files given with
--report).  A routine with internal linkage has no exported name, so the
report names it by its return address; that is matched here to the call.
"""
import argparse
import pathlib
import re
import subprocess
import sys

WRAPPERS = ("ZANMalloc", "ZANMallocContiguous", "ZANTimeout", "ZANInitializeLock")


def bare(name):
    return name.split("(", 1)[0]


def driver_functions(build):
    objects = [p for p in (build / "driver" / "CMakeFiles" / "tarn_driver.dir").rglob("*.o")
               if p.parent.name != "os"]
    if not objects:
        sys.exit(f"allocation_sites: no driver objects under {build}")
    out = subprocess.run(["nm", "-C", "--defined-only"] + [str(p) for p in objects],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(bare(parts[2]))
    return names


def static_sites(binary, functions):
    """(key, function, wrapper, source line, internal linkage) per call."""
    out = subprocess.run(["objdump", "-d", "-l", "-C", "-w", "--no-show-raw-insn", str(binary)],
                         check=True, capture_output=True, text=True).stdout
    local = set()
    symbols = subprocess.run(["nm", "-C", "--defined-only", str(binary)],
                             check=True, capture_output=True, text=True).stdout
    for line in symbols.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] == "t":
            local.add(bare(parts[2]))
    header = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    source = re.compile(r"^(/\S+):(\d+)")
    instruction = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
    call = re.compile(r"call\s+[0-9a-f]+ <([^>+]+)")
    sites = []
    function = None
    where = None
    pending = None  # a call seen; its return address is the next instruction's
    for line in out.splitlines():
        m = header.match(line)
        if m:
            function = bare(m.group(1))
            pending = None
            continue
        m = source.match(line)
        if m:
            where = f"{pathlib.Path(m.group(1)).relative_to(ROOT) if m.group(1).startswith(str(ROOT)) else m.group(1)}:{m.group(2)}"
            continue
        m = instruction.match(line)
        if not m:
            continue
        address = int(m.group(1), 16)
        if pending is not None:
            sites.append(pending + (address,))
            pending = None
        if function not in functions or function in WRAPPERS:
            continue
        c = call.search(line)
        if c and bare(c.group(1)) in WRAPPERS:
            pending = (function, bare(c.group(1)), where, function in local)
    # A compiler may keep an out-of-line copy of an inline routine that no
    # instruction calls (clang with the sanitizers does): nothing reaches it.
    called = set()
    for line in out.splitlines():
        if header.match(line):
            continue
        for target in re.findall(r"(?:call|jmp|lea|mov)\S*\s+.*?<([^>+]+)>", line):
            called.add(bare(target))
    result = []
    for function, wrapper, where, internal, ret in sites:
        if internal and function not in called:
            continue
        key = f"{binary.name}+0x{ret:x}" if internal else f"{function} via {wrapper}"
        result.append((key, function, wrapper, where, internal))
    return result


def reported(texts):
    """key -> 'failed' or 'reached', merged over every scenario and range."""
    line = re.compile(r"^  (\S.*?)  \((failed|reached, never failed)\)$")
    status = {}
    for text in texts:
        for raw in text.splitlines():
            m = line.match(raw)
            if not m:
                continue
            name = m.group(1)
            key = name.split(" ", 1)[0] if "+0x" in name.split(" ", 1)[0] else name
            state = "failed" if m.group(2) == "failed" else "reached"
            if status.get(key) != "failed":
                status[key] = state
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build directory (e.g. build/debug)")
    parser.add_argument("--report", action="append", default=[],
                        help="a saved sim_allocation_faults report (repeatable); default: run it")
    parser.add_argument("--require-all-failed", action="store_true",
                        help="exit 1 unless every site was failed (a site no scenario reaches fails the check)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    binary = build / "tests" / "sim" / "sim_allocation_faults"
    if not binary.exists():
        sys.exit(f"allocation_sites: {binary} is not built")
    if args.report:
        texts = []
        for path in args.report:
            try:
                texts.append(pathlib.Path(path).read_text())
            except OSError as error:
                sys.exit(f"allocation_sites: cannot read {path}: {error.strerror}")
    else:
        run = subprocess.run([str(binary)], capture_output=True, text=True)
        if run.returncode != 0:
            sys.stdout.write(run.stdout)
            sys.exit("allocation_sites: sim_allocation_faults failed")
        texts = [run.stdout]
    status = reported(texts)
    sites = static_sites(binary, driver_functions(build))
    known = {key for key, *_ in sites}
    counts = {"failed": 0, "reached": 0, "not reached": 0}
    rows = []
    for key, function, wrapper, where, internal in sites:
        state = status.get(key, "not reached")
        counts[state] += 1
        name = f"{function} (internal)" if internal else function
        rows.append((state, f"{name} via {wrapper}", where or "?"))
    order = {"not reached": 0, "reached": 1, "failed": 2}
    for state, site, where in sorted(rows, key=lambda r: (order[r[0]], r[2])):
        print(f"{state:12} {site:60} {where}")
    strays = sorted(set(status) - known)
    for key in strays:
        print(f"{'unmatched':12} {key} (reported, not found in the code)")
    print(f"{len(rows)} allocation sites: {counts['failed']} failed, {counts['reached']} reached but never "
          f"failed, {counts['not reached']} not reached")
    if strays:
        return 1
    if args.require_all_failed and counts["failed"] != len(rows):
        print("allocation_sites: every allocation site must be failed by a fault scenario "
              "(tests/sim/lib/fault_scenarios.cpp)")
        return 1
    return 0


ROOT = pathlib.Path(__file__).resolve().parents[2]

if __name__ == "__main__":
    try:
        sys.exit(main())
    except FileNotFoundError as error:
        sys.exit(f"allocation_sites: {error.filename} is missing (binutils)")
