#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks a QelZan.cpl image for Windows: a DLL for the expected machine that
exports CPlApplet and Install by name and nothing else, imports only system
DLLs, and holds icon 139 and strings 103 and 104 with their texts."""
import argparse
import struct
import sys

MACHINES = {"i686": 0x14C, "x86_64": 0x8664}
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "comctl32.dll", "gdi32.dll"}
STRINGS = {103: "Link Aggregation", 104: "Configures Link Aggregation Settings"}
RT_ICON, RT_STRING, RT_GROUP_ICON = 3, 6, 14


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ image")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x outside every section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def exports(self):
        rva, size = self.dirs[0]
        if size == 0:
            return [], 0
        o = self.offset(rva)
        _, _, _, _, _, _, functions, names, _, name_table, _ = struct.unpack_from("<IIHHIIIIIII", self.data, o)
        return [self.cstring(struct.unpack_from("<I", self.data, self.offset(name_table) + 4 * i)[0])
                for i in range(names)], functions

    def imports(self):
        rva, size = self.dirs[1]
        found = []
        o = self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, o)
            if entry == (0, 0, 0, 0, 0):
                return found
            found.append(self.cstring(entry[3]))
            o += 20

    def resources(self):
        """{(type, id): [data bytes of each language]}"""
        rva, size = self.dirs[2]
        if size == 0:
            return {}
        base = self.offset(rva)

        def entries(o):
            named, ids = struct.unpack_from("<HH", self.data, o + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, o + 16 + 8 * i)
                yield ident, target

        found = {}
        for rtype, t in entries(base):
            for rid, n in entries(base + (t & 0x7FFFFFFF)):
                for _, leaf in entries(base + (n & 0x7FFFFFFF)):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault((rtype, rid), []).append(self.data[start:start + data_size])
        return found


def string_table(resources):
    strings = {}
    for (rtype, block), datas in resources.items():
        if rtype != RT_STRING:
            continue
        data = datas[0]
        o = 0
        for i in range(16):
            length = struct.unpack_from("<H", data, o)[0]
            o += 2
            if length:
                strings[(block - 1) * 16 + i] = data[o:o + 2 * length].decode("utf-16-le")
            o += 2 * length
    return strings


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--allow", action="append", default=[], help="another DLL the module may import")
    args = parser.parse_args()
    with open(args.image, "rb") as f:
        image = Image(f.read())
    problems = []
    if image.machine != MACHINES[args.machine]:
        problems.append("machine %#x, not %s" % (image.machine, args.machine))
    if not image.characteristics & 0x2000:
        problems.append("not a DLL")
    names, functions = image.exports()
    if sorted(names) != ["CPlApplet", "Install"] or functions != 2:
        problems.append("exports %s (%d functions), not CPlApplet and Install alone" % (names, functions))
    allowed = SYSTEM_DLLS | {a.lower() for a in args.allow}
    for dll in image.imports():
        if dll.lower() not in allowed:
            problems.append("imports %s, not a system DLL" % dll)
    resources = image.resources()
    if (RT_GROUP_ICON, 139) not in resources:
        problems.append("no icon 139")
    elif not any(rtype == RT_ICON for rtype, _ in resources):
        problems.append("icon 139 has no image")
    strings = string_table(resources)
    for ident, text in STRINGS.items():
        if strings.get(ident) != text:
            problems.append("string %d is %r, not %r" % (ident, strings.get(ident), text))
    for p in problems:
        print("%s: %s" % (args.image, p))
    if not problems:
        print("%s: %s DLL, exports %s, imports %s, icon 139, strings 103 and 104"
              % (args.image, args.machine, ", ".join(names), ", ".join(image.imports())))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
