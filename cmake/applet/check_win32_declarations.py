#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares platform/win32's header with the real Win32 headers.

The applet is compiled against win32standin.h on the host and against
windows.h, winsvc.h and cpl.h for QelZan.cpl; both must describe the same
interface.  This reads what win32standin.h declares and, with each mingw-w64
cross compiler:

- compiles one probe against the real headers (through win32platform.h)
  that asserts every constant the stand-in defines has the stand-in's value
  there, and every call has the stand-in's type (return type, calling
  convention, parameters spelled with the same type names);
- compiles one C probe twice, against each header, that gives every type's
  size and signedness, every structure's size and every member's offset and size a
  common symbol as large as it, and compares the sizes the two object files
  report.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

NON_VALUE_MACROS = {
    "WIN32STANDIN_H", "WINAPI", "APIENTRY", "CALLBACK", "WINBASEAPI", "WINUSERAPI", "WINADVAPI",
    "TRUE", "FALSE", "NULL",
    # pointers: not constant expressions in the real headers
    "HKEY_LOCAL_MACHINE", "INVALID_HANDLE_VALUE",
}


# Types without a size: void, and the overlapped record, which the applet
# only ever passes as a null pointer.
INCOMPLETE_TYPES = {"VOID", "OVERLAPPED"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declarations(header):
    text = strip_comments(open(header).read())
    joined = text.replace("\\\n", " ")
    constants, strings = [], []
    for line in joined.split("\n"):
        m = re.match(r"\s*#define\s+(\w+)(\(?)\s*(.*)$", line)
        if not m or m.group(2) or m.group(1) in NON_VALUE_MACROS or not m.group(3).strip():
            continue
        (strings if m.group(3).strip().startswith('"') else constants).append((m.group(1), m.group(3).strip()))
    functions = re.findall(r"WIN(?:BASE|USER|ADV)API\s+([^;]+?)\s+WINAPI\s+(\w+)\s*\(([^;]*?)\)\s*;", text, flags=re.S)
    structs = []
    for name, body, alias in re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)", text, flags=re.S):
        members = []
        for decl in body.split(";"):
            decl = decl.strip()
            if not decl:
                continue
            member = re.search(r"(\w+)\s*(\[[^\]]*\])?$", decl).group(1)
            members.append(member)
        structs.append((alias, members))
    types = []
    for decl in re.findall(r"typedef\s+([^;{}()]+);", text):
        parts = decl.split(",")
        first = parts[0].split()
        names = [first[-1]] + [p.strip() for p in parts[1:]]
        for n in names:
            n = n.lstrip("*")  # a pointer type has a size too
            if n not in INCOMPLETE_TYPES and re.match(r"^\w+$", n) and n not in types:
                types.append(n)
    return constants, strings, functions, structs, types


def layout_probe(structs, types):
    """C, for common symbols: their value in the object file is their size."""
    lines = ["#include <stddef.h>", '#include "win32platform.h"']
    for t in types:
        lines.append("char tarn_size_%s[sizeof(%s)];" % (t, t))
        lines.append("char tarn_signed_%s[__builtin_choose_expr(__builtin_classify_type((%s)0) == 5, 1, "
                     "((%s)-1 < (%s)0) ? 2 : 1)];" % (t, t, t, t))
    for alias, members in structs:
        lines.append("char tarn_size_%s[sizeof(%s)];" % (alias, alias))
        for m in members:
            lines.append("char tarn_offset_%s_%s[offsetof(%s, %s) + 1];" % (alias, m, alias, m))
            lines.append("char tarn_member_size_%s_%s[sizeof(((%s *)0)->%s)];" % (alias, m, alias, m))
    return "\n".join(lines) + "\n"


def value_probe(constants, strings, functions):
    lines = ['#include "win32platform.h"', "#include <type_traits>",
             "constexpr bool Same(const char *a, const char *b) { return *a == *b && (*a == 0 || Same(a + 1, b + 1)); }"]
    for name, value in constants:
        lines.append('static_assert((unsigned long long)(%s) == (unsigned long long)(%s), "%s");' % (name, value, name))
    for name, value in strings:
        lines.append('static_assert(Same(%s, %s), "%s");' % (name, value, name))
    for ret, name, params in functions:
        params = " ".join(params.split())
        lines.append('static_assert(std::is_same<decltype(&%s), %s (WINAPI *)(%s)>::value, "%s");'
                     % (name, " ".join(ret.split()), params, name))
    return "\n".join(lines) + "\n"


def sizes(nm, obj):
    out = subprocess.run([nm, obj], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "C" and "tarn_" in parts[2]:
            found[parts[2].lstrip("_")] = int(parts[0], 16)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--standin-include", required=True)
    parser.add_argument("--applet-include", required=True)
    parser.add_argument("--triple", action="append", required=True)
    args = parser.parse_args()
    constants, strings, functions, structs, types = declarations(
        os.path.join(args.standin_include, "win32standin.h"))
    problems = []
    with tempfile.TemporaryDirectory() as work:
        layout = os.path.join(work, "layout.c")
        values = os.path.join(work, "values.cpp")
        open(layout, "w").write(layout_probe(structs, types))
        open(values, "w").write(value_probe(constants, strings, functions))
        for triple in args.triple:
            cxx, cc, nm = triple + "-g++", triple + "-gcc", triple + "-nm"
            run = subprocess.run([cxx, "-std=c++20", "-c", "-I", args.applet_include, "-DTARN_TARGET_WIN32", values,
                                  "-o", os.path.join(work, "v.o")],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                problems.append("%s: the real headers disagree:\n%s" % (triple, run.stderr))
            objs = {}
            for side, extra in (("real", ["-DTARN_TARGET_WIN32"]), ("stand-in", ["-I", args.standin_include])):
                obj = os.path.join(work, "%s-%s.o" % (triple, side))
                run = subprocess.run([cc, "-fcommon", "-c", "-I", args.applet_include] + extra + [layout, "-o", obj],
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    problems.append("%s: the layout probe does not compile against the %s header:\n%s"
                                    % (triple, side, run.stderr))
                    break
                objs[side] = sizes(nm, obj)
                if not objs[side]:
                    problems.append("%s: no sizes read from the %s probe" % (triple, side))
            if len(objs) == 2:
                for symbol in sorted(set(objs["real"]) | set(objs["stand-in"])):
                    a, b = objs["real"].get(symbol), objs["stand-in"].get(symbol)
                    if a != b:
                        problems.append("%s: %s is %s in the real headers, %s in the stand-in" % (triple, symbol, a, b))
    for p in problems:
        print(p)
    if not problems:
        print("%d constants, %d strings, %d calls, %d structures and %d types agree on %s"
              % (len(constants), len(strings), len(functions), len(structs), len(types), ", ".join(args.triple)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
