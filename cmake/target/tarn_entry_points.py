# SPDX-License-Identifier: Apache-2.0
"""The entry points tarn.sys must have, and which of them driver/ defines.

Until every one of them is written, a tarn.sys built from driver/ is
unfinished: its link may lack symbols and its image checks are skipped.
"""

import glob
import os
import re

# Exported by name to the adapter driver, cdecl, undecorated.
EXPORTS = (
    "LacpRegister", "LacpUnInitialize", "LacpAdapterStatusCheck", "LacpMulticastAdd",
    "LacpMulticastDelete", "LacpSetMacAddress", "LacpSetRxFilter", "LacpSetPhyCapabilities",
    "GetNumberOfLinks", "LacpTxCompleted", "AggrSendPackets", "AggrRxPackets",
)

# The image's entry point: NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING),
# stdcall with 8 bytes of arguments on i386.
ENTRY = "DriverEntry"
ENTRY_SYMBOL = "_DriverEntry@8"


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def defined_in(source_dir):
    """Names of EXPORTS and ENTRY that have a definition (a body) in the
    driver's sources: driver/<area>/*.cpp, as the builds glob them."""
    names = EXPORTS + (ENTRY,)
    found = set()
    for path in glob.glob(os.path.join(source_dir, "*", "*.cpp")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = _strip_comments(f.read())
        for name in names:
            if re.search(r"\b" + name + r"\s*\([^;{}]*\)\s*\{", text):
                found.add(name)
    return found


def missing_from(source_dir):
    found = defined_in(source_dir)
    return [n for n in (ENTRY,) + EXPORTS if n not in found]
