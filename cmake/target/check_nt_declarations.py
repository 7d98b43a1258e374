#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares platform/nt's kernel header with the target's real DDK headers.

The driver is compiled against ntstandin.h on the host and against the DDK's
ntddk.h for tarn.sys; both must describe the same interface.  This reads
every routine, variable, type, structure member, constant and enumerator
that ntstandin.h declares, compiles one probe file twice with the i386
cross compiler (once against each header, both through ntplatform.h) and
compares:

- routines and variables: the full C++ type including calling convention,
  and the decorated symbol a call links against (_Name@N, @Name@N, _Name);
- typedefs and members of the structures: their types;
- constants and enumerators: their values, evaluated by the real headers.

Types are compared after mapping the spellings that legitimately differ on
i386 (ours use int for LONG/ULONG and char16_t for WCHAR, which have the
same size and meaning there as long and wchar_t).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Members that exist only in the stand-in's versions of kernel structures:
# bookkeeping of its own, never used by driver code (which is compiled
# against the real structure for the target and would fail to build).
STANDIN_ONLY_MEMBERS = {
    "DEVICE_OBJECT.Exclusive", "DEVICE_OBJECT.OpenHandles",
    "IRP.CurrentStackLocation", "IRP.Completed",
    "KTIMER.Sequence",
}

# Routines the real headers define inline on i386 (so tarn.sys imports
# nothing for them); the stand-in provides them out of line.
INLINE_ON_TARGET = {"KeInitializeSpinLock", "IoGetCurrentIrpStackLocation",
                    "KeGetCurrentProcessorNumber"}

# Macros that are not values (linkage, annotations) or are checked otherwise.
NON_VALUE_MACROS = {
    "NTAPI", "FASTCALL", "NTKERNELAPI", "NTHALAPI", "NTSYSAPI", "DECLSPEC_EXPORT",
    "IN", "OUT", "OPTIONAL", "FORCEINLINE", "NTSTANDIN_H", "NULL",
    "NTSIM_LOCK_IMPLEMENTATION",
}
# Annotations (the DDK's _Xxx_(...) lock and IRQL ones, the stand-in's lock
# type marker) declare nothing: they are taken out before the declarations
# are read.
ANNOTATION = re.compile(r"\b(?:_[A-Z]\w*_|NTSIM_LOCK_TYPE)(?:\s*\([^()]*\))?")


# The real side sees everything a driver file may include: ntddk.h and, for
# the files that opt in, the IFS header's security routines.
TARGET_DEFINES = ["-DTARN_TARGET_NT", "-DTARN_NT_SECURITY_API"]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def logical_lines(text):
    return text.replace("\\\n", " ").split("\n")


def without_preprocessor(text):
    return "\n".join(l for l in logical_lines(text) if not l.lstrip().startswith("#"))


def parse_macros(text):
    macros = {}
    for line in logical_lines(text):
        m = re.match(r"\s*#\s*define\s+(\w+)(\(?)\s*(.*)$", line)
        if not m or m.group(2) or m.group(1) in NON_VALUE_MACROS:
            continue
        value = m.group(3).strip()
        if value:
            macros[m.group(1)] = value
    return macros


def parse_routines(code):
    names = []
    for m in re.finditer(r"\b(?:NTKERNELAPI|NTHALAPI|NTSYSAPI)\b[^;{(]*?\b(\w+)\s*\(", code):
        names.append(m.group(1))
    for m in re.finditer(r"\bFORCEINLINE\b[^;{(]*?\b(\w+)\s*\(", code):
        names.append(m.group(1))
    return names


def parse_variables(code):
    return [m.group(1) for m in re.finditer(r'^\s*extern\s+(?!")[^;(]*?\b(\w+)\s*;', code, re.M)]


def matching_brace(code, start):
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    raise ValueError("unbalanced braces")


def split_declarations(body):
    """Top-level declarations of a brace block: plain ones and nested blocks."""
    items, i, start = [], 0, 0
    while i < len(body):
        if body[i] == "{":
            end = matching_brace(body, i)
            semi = body.index(";", end)
            items.append(("block", body[start:i], body[i + 1:end], body[end + 1:semi].strip()))
            i = start = semi + 1
            continue
        if body[i] == ";":
            items.append(("plain", body[start:i].strip()))
            start = i + 1
        i += 1
    return items


def member_paths(body, prefix=""):
    paths = []
    for item in split_declarations(body):
        if item[0] == "block":
            _, _, inner, name = item
            paths += member_paths(inner, prefix + name + "." if name else prefix)
        elif item[1]:
            m = re.search(r"(\w+)\s*(\[[^\]]*\])?$", item[1])
            if m:
                paths.append(prefix + m.group(1))
    return paths


def parse_typedefs(code):
    """Typedef names, the structures' member paths, enumerators in order."""
    typedefs, structs, enumerators = [], {}, []
    pos = 0
    for m in re.finditer(r"\btypedef\b", code):
        if m.start() < pos:
            continue
        semi = code.index(";", m.end())
        brace = code.find("{", m.end())
        if brace != -1 and brace < semi:
            end = matching_brace(code, brace)
            semi = code.index(";", end)
            head, body, tail = code[m.end():brace], code[brace + 1:end], code[end + 1:semi]
            names = [n.strip().lstrip("*").strip() for n in tail.split(",")]
            typedefs += [n for n in names if n]
            if re.search(r"\benum\b", head):
                for entry in body.split(","):
                    e = re.match(r"\s*(\w+)\s*(?:=\s*(.+))?$", entry.strip(), re.S)
                    if e:
                        enumerators.append((e.group(1), e.group(2).strip() if e.group(2) else None))
            elif names and names[0]:
                structs[names[0]] = list(dict.fromkeys(member_paths(body)))
        else:
            decl = code[m.end():semi]
            pointer = re.search(r"\(\s*[\w\s]*\*\s*(\w+)\s*\)\s*\(", decl)
            fn = re.search(r"\b(\w+)\s*\(", decl)
            if pointer:
                typedefs.append(pointer.group(1))
            elif fn:
                typedefs.append(fn.group(1))
            else:
                for n in decl.split(","):
                    n = re.search(r"(\w+)\s*$", n.strip())
                    if n:
                        typedefs.append(n.group(1))
        pos = semi
    return list(dict.fromkeys(typedefs)), structs, enumerators


def probe_source(routines, variables, typedefs, structs):
    out = ['#include "ntplatform.h"', ""]
    out.append("#define TARN_SIG(tag, T) template <class X> void TarnSig_##tag(X) {} "
               "template void TarnSig_##tag<T>(T);")
    for name in routines + variables:
        out.append(f"TARN_SIG(fn_{name}, decltype(&{name}))")
    for name in typedefs:
        out.append(f"TARN_SIG(ty_{name}, {name} *)")
    # Members are probed through a dependent type so that a member missing
    # from the real structure leaves its probe out instead of failing.
    for struct, paths in structs.items():
        for path in paths:
            tag = f"mb_{struct}__{path.replace('.', '__')}"
            out.append(f"template <class X> void TarnSig_{tag}_type(X) {{}}")
            out.append(f"template <class S> void TarnSig_{tag}_emit() {{ "
                       f"if constexpr (requires(S *s) {{ s->{path}; }}) "
                       f"TarnSig_{tag}_type((decltype(((S *)0)->{path}) *)0); }}")
            out.append(f"template void TarnSig_{tag}_emit<{struct}>();")
    refs = ", ".join(f"(const volatile void *)&{n}" for n in routines + variables
                     if n not in INLINE_ON_TARGET)
    out.append(f"const volatile void *TarnReferences[] = {{{refs}}};")
    return "\n".join(out) + "\n"


def values_source(macros, enumerators, known_names):
    out = ['#include "ntplatform.h"', "#define TARN_STR2(x) #x", "#define TARN_STR(x) TARN_STR2(x)"]
    for name, value in macros.items():
        if name in known_names:
            out.append(f'static_assert(__builtin_strcmp(TARN_STR({name}), "{value}") == 0, '
                       f'"{name} names {value} in the real headers too");')
        else:
            out.append(f'static_assert((long long)({name}) == (long long)({value}), '
                       f'"{name} has the value {value} in the real headers too");')
    previous = None
    for name, value in enumerators:
        expected = value if value is not None else (f"({previous}) + 1" if previous else "0")
        out.append(f'static_assert((long long)({name}) == (long long)({expected}), '
                   f'"enumerator {name}");')
        previous = name
    return "\n".join(out) + "\n"


def normalise_type(t):
    t = re.sub(r"(?<!long )\bunsigned long\b(?! long)", "unsigned int", t)
    t = re.sub(r"(?<!long )(?<!unsigned )\blong\b(?! long)", "int", t)
    t = t.replace("char16_t", "wchar_t")
    t = t.replace(" cdecl", "")  # the default convention, spelt out or not
    return re.sub(r"\s+", " ", t).strip()


def signatures(nm, obj):
    """TarnSig tag -> demangled type, and plain name -> decorated symbol."""
    out = subprocess.run([nm, "-C", obj], check=True, capture_output=True, text=True).stdout
    sigs, symbols = {}, {}
    for line in out.splitlines():
        m = re.search(r"\bvoid TarnSig_(\w+?)(?:_type)?<(.*)>\(", line)
        if m and not m.group(1).endswith("_emit"):
            sigs[m.group(1)] = normalise_type(m.group(2))
    raw = subprocess.run([nm, obj], check=True, capture_output=True, text=True).stdout
    for line in raw.splitlines():
        m = re.match(r"\s+U (?:__imp_)?([_@]?)(\w+?)(@\d+)?$", line)
        if m:
            symbols[m.group(2)] = m.group(1) + m.group(2) + (m.group(3) or "")
    return sigs, symbols


def errors_only(stderr):
    return "\n".join(l for l in stderr.splitlines() if "error:" in l)


def compile_probe(cxx, source, include_dirs, defines, workdir, stem):
    path = os.path.join(workdir, stem + ".cpp")
    with open(path, "w") as f:
        f.write(source)
    obj = os.path.join(workdir, stem + ".o")
    # DBG=1: the checked build's declarations (RtlAssert) are compared too.
    cmd = [cxx, "-std=c++20", "-DDBG=1", "-c", path, "-o", obj, "-w"] + defines
    for kind, d in include_dirs:
        cmd += [kind, d]
    result = subprocess.run(cmd, capture_output=True, text=True)
    return obj if result.returncode == 0 else None, result.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--standin-include", required=True)
    ap.add_argument("--driver-include", required=True)
    ap.add_argument("--ddk-include", required=True)
    args = ap.parse_args()

    header = os.path.join(args.standin_include, "ntstandin.h")
    with open(header) as f:
        text = strip_comments(f.read())
    code = ANNOTATION.sub(" ", without_preprocessor(text))
    macros = parse_macros(text)
    routines = list(dict.fromkeys(parse_routines(code)))
    variables = parse_variables(code)
    typedefs, structs, enumerators = parse_typedefs(code)
    known = set(routines) | set(variables)
    alias_macros = {k for k, v in macros.items() if v in known}

    host_dirs = [("-I", args.driver_include), ("-I", args.standin_include)]
    target_dirs = [("-I", args.driver_include), ("-isystem", args.ddk_include)]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        source = probe_source(routines, variables, typedefs, structs)
        ours, err = compile_probe(args.cxx, source, host_dirs, [], work, "standin")
        if not ours:
            print("the probe does not compile against ntstandin.h:\n" + errors_only(err))
            return 1
        # Names the real headers lack are reported one by one and left out.
        missing = set()
        while True:
            theirs, err = compile_probe(args.cxx, probe_source(
                [n for n in routines if n not in missing],
                [n for n in variables if n not in missing],
                [n for n in typedefs if n not in missing], structs),
                target_dirs, TARGET_DEFINES, work, "ddk")
            if theirs:
                break
            lacking = set(re.findall(r"error: .(\w+). (?:was not declared|does not name a type)", err))
            if not lacking or lacking <= missing:
                print("the probe does not compile against the real headers:\n" + errors_only(err))
                return 1
            missing |= lacking
        failures += [f"{n}: declared by ntstandin.h, absent from the real headers" for n in sorted(missing)]
        values, err = compile_probe(args.cxx, values_source(macros, enumerators, alias_macros),
                                    target_dirs, TARGET_DEFINES, work, "values")
        if not values:
            failures.append("constants or enumerators differ from the real headers:\n" + errors_only(err))
        our_sigs, our_syms = signatures(args.nm, ours)
        their_sigs, their_syms = signatures(args.nm, theirs)

    for tag, ours_t in sorted(our_sigs.items()):
        kind, _, name = tag.partition("_")
        if kind == "fn" and name in INLINE_ON_TARGET:
            continue
        if kind == "mb":
            struct, _, path = name.partition("__")
            member = struct + "." + path.replace("__", ".")
            if tag not in their_sigs:
                if member not in STANDIN_ONLY_MEMBERS:
                    failures.append(f"member {member} does not exist in the real headers "
                                    f"(the stand-in's own bookkeeping belongs in "
                                    f"STANDIN_ONLY_MEMBERS of this script)")
                continue
        elif tag not in their_sigs:
            continue  # reported above as absent
        if their_sigs[tag] != ours_t:
            failures.append(f"{name.replace('__', '.')}: ours is {ours_t}, the real one {their_sigs[tag]}")

    for name in routines + variables:
        if name in INLINE_ON_TARGET or name in missing:
            continue
        if our_syms.get(name) != their_syms.get(name):
            failures.append(f"{name}: links as {our_syms.get(name)} with ours, "
                            f"as {their_syms.get(name)} with the real headers")

    checked = len(routines) + len(variables) + len(typedefs) + sum(map(len, structs.values()))
    if failures:
        print("\n".join(failures))
        print(f"ntstandin.h: {len(failures)} difference(s) from the real headers")
        return 1
    print(f"ntstandin.h agrees with the real headers: {len(routines)} routines, "
          f"{len(variables)} variables, {len(typedefs)} types, "
          f"{sum(map(len, structs.values()))} members, {len(macros)} constants, "
          f"{len(enumerators)} enumerators ({checked} declarations)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
