#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the built tarn.sys image as the NT loader and the adapter driver
will see it.

  exports  - a native-subsystem driver image: entry point DriverEntry, image
             base and alignments of a driver, subsystem and OS version 4.0
             (NT 4.0 refuses images that ask for a later one), and exactly
             the twelve entry points exported by name (nothing else, no
             ordinal-only export)
  imports  - imports only from ntoskrnl.exe and HAL.dll, and only routines the
             stand-in kernel (libntstandin) defines too, so every routine the
             target image needs is one the host build exercises
  runtime  - no C++ runtime: no static constructors or destructors, no
             exception tables, no operator new/delete, no __cxa_* helpers

Exits 77 (skipped) while driver/ does not yet define DriverEntry and all
twelve exports.
"""

import argparse
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # runs from the source tree; leave no cache there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarn_entry_points  # noqa: E402

SKIP = 77
IMAGE_BASE = 0x10000
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
KERNEL_DLLS = {"ntoskrnl.exe", "hal.dll"}

# Block moves and compares the compiler emits on its own for structure copies
# and initialisers.  ntoskrnl exports them; under the stand-in the host's C
# library provides them.
COMPILER_SUPPORT = {"memcpy", "memmove", "memset", "memcmp"}

# Symbols that only a C++ runtime would satisfy or that mean code runs
# before DriverEntry (names as they appear in the i386 COFF symbol table).
RUNTIME_SYMBOLS = re.compile(
    r"^(__Znw|__Zna|__Zdl|__Zda|___cxa_|___gxx_personality|__Unwind_|___dso_handle$|"
    r"__GLOBAL__sub_I|__GLOBAL__sub_D|___main$|_atexit$)")
RUNTIME_SECTIONS = re.compile(r"^\.(ctors|dtors|init_array|fini_array|eh_frame|gcc_except_table)\b")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def header_fields(dump):
    fields = {}
    for line in dump.splitlines():
        m = re.match(r"^(\w+)\s+([0-9a-fA-F]+)\b(.*)$", line)
        if m:
            fields[m.group(1)] = (int(m.group(2), 16), m.group(3).strip())
    return fields


def exported_names(dump):
    names, inside = [], False
    for line in dump.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            inside = True
            continue
        if inside:
            m = re.match(r"^\s+\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            names.append(m.group(1))
    count = re.search(r"Export Address Table\s+([0-9a-fA-F]+)\s*$", dump, re.M)
    return names, int(count.group(1), 16) if count else 0


def imported_names(dump):
    """DLL name -> list of imported names ('#N' for an ordinal import)."""
    imports, dll = {}, None
    for line in dump.splitlines():
        m = re.match(r"^\s+DLL Name: (\S+)", line)
        if m:
            dll = m.group(1)
            imports[dll] = []
            continue
        if dll is None:
            continue
        if not line.strip():
            if imports[dll]:
                dll = None
            continue
        m = re.match(r"^\s+[0-9a-fA-F]+\s+(\d+)\s+(\S+)", line)
        if m:
            imports[dll].append(m.group(2))
        elif re.match(r"^\s+[0-9a-fA-F]+\s+<none>\s+([0-9a-fA-F]+)", line):
            imports[dll].append("#" + line.split()[-1])
    return imports


def image_symbols(nm, image):
    symbols = {}
    for line in run(nm, image).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = (int(parts[0], 16), parts[1])
    return symbols


def check_exports(args, failures):
    dump = run(args.objdump, "-p", args.image)
    fields = header_fields(dump)
    subsystem = fields.get("Subsystem", (None, ""))
    if subsystem[0] != 1:
        failures.append(f"subsystem is {subsystem}, not 1 (native)")
    for name, want in (("ImageBase", IMAGE_BASE), ("SectionAlignment", SECTION_ALIGNMENT),
                       ("FileAlignment", FILE_ALIGNMENT),
                       ("MajorSubsystemVersion", 4), ("MinorSubsystemVersion", 0),
                       ("MajorOSystemVersion", 4), ("MinorOSystemVersion", 0)):
        have = fields.get(name, (None,))[0]
        if have != want:
            failures.append(f"{name} is {have:#x}, not {want:#x}" if have is not None
                            else f"{name} missing from the header")
    base = fields.get("ImageBase", (0,))[0]
    entry = fields.get("AddressOfEntryPoint", (None,))[0]
    symbols = image_symbols(args.nm, args.image)
    driver_entry = symbols.get(tarn_entry_points.ENTRY_SYMBOL)
    if driver_entry is None:
        failures.append(f"{tarn_entry_points.ENTRY_SYMBOL} is not in the image")
    elif entry is None or driver_entry[0] - base != entry:
        failures.append(f"entry point RVA {entry:#x} is not that of "
                        f"{tarn_entry_points.ENTRY_SYMBOL} ({driver_entry[0] - base:#x})")
    names, count = exported_names(dump)
    expected = set(tarn_entry_points.EXPORTS)
    for n in sorted(expected - set(names)):
        failures.append(f"{n} is not exported by name")
    for n in sorted(set(names) - expected):
        failures.append(f"{n} is exported but is none of the twelve entry points")
    if count != len(names):
        failures.append(f"{count} exported addresses for {len(names)} names (ordinal-only exports)")
    return f"native driver, entry {tarn_entry_points.ENTRY_SYMBOL}, {len(names)} exports"


def standin_symbols(nm, library):
    out = run(nm, "--defined-only", "--extern-only", library)
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}


def check_imports(args, failures):
    imports = imported_names(run(args.objdump, "-p", args.image))
    if not args.standin or not os.path.exists(args.standin):
        failures.append(f"the stand-in kernel library {args.standin!r} is not built; "
                        f"cannot compare tarn.sys's imports with it")
        provided = set()
    else:
        provided = standin_symbols(args.host_nm, args.standin)
    total = 0
    for dll, names in sorted(imports.items()):
        if dll.lower() not in KERNEL_DLLS:
            failures.append(f"imports from {dll}: {', '.join(names)}")
            continue
        for name in names:
            total += 1
            if name.startswith("#"):
                failures.append(f"{dll}: import by ordinal {name}")
            elif name in COMPILER_SUPPORT and dll.lower() == "ntoskrnl.exe":
                continue
            elif provided and name not in provided:
                failures.append(f"{dll}!{name} is imported but the stand-in kernel lacks it")
    if not imports:
        failures.append("the image imports nothing: not linked against the kernel")
    for dll, names in sorted(imports.items()):
        print(f"{dll}: {' '.join(names)}")
    return f"{total} imports from {', '.join(sorted(imports))}"


def check_runtime(args, failures):
    for name, (_, kind) in sorted(image_symbols(args.nm, args.image).items()):
        if RUNTIME_SYMBOLS.match(name):
            failures.append(f"C++ runtime symbol in the image: {name} ({kind})")
    for line in run(args.objdump, "-h", args.image).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].isdigit() and RUNTIME_SECTIONS.match(parts[1]) \
                and int(parts[2], 16):
            failures.append(f"section {parts[1]} in the image")
    # Static constructors land inside .text on this target; the link map
    # shows each object's contribution.
    with open(args.map) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^ (\.(?:ctors|dtors|init_array|fini_array)\S*)\s*(.*)$", line)
        if not m:
            continue
        rest = m.group(2) or (lines[i + 1] if i + 1 < len(lines) else "")
        f = re.match(r"^\s*0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)", rest)
        if f and int(f.group(1), 16):
            failures.append(f"{m.group(1)} from {f.group(2)}: code runs before DriverEntry")
    return "no static constructors, exception tables or C++ runtime"


CHECKS = {"exports": check_exports, "imports": check_imports, "runtime": check_runtime}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("check", choices=sorted(CHECKS))
    ap.add_argument("--image", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--sources", required=True, help="driver/")
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--nm", required=True, help="the cross nm, for the image")
    ap.add_argument("--host-nm", default="nm", help="the host nm, for the stand-in")
    ap.add_argument("--standin", default="", help="the stand-in kernel library")
    args = ap.parse_args()

    missing = tarn_entry_points.missing_from(args.sources)
    if missing:
        print(f"SKIPPED: tarn.sys is unfinished: driver/ does not define {', '.join(missing)} yet")
        return SKIP
    if not os.path.exists(args.image):
        print(f"{args.image} was not built")
        return 1
    failures = []
    summary = CHECKS[args.check](args, failures)
    if failures:
        print("\n".join(failures))
        print(f"tarn.sys {args.check}: {len(failures)} problem(s)")
        return 1
    print(f"tarn.sys {args.check}: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
