// SPDX-License-Identifier: Apache-2.0
// registry_text.h - HKEY_LOCAL_MACHINE as the text the registry editor
// exports and imports:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\tarn]
//   "Type"=dword:00000001
//   "Group"="TARN"
//   "ImagePath"=hex(2):25,00,53,00,...,00,00
//
// Strings in quotes (\\ and \" escaped), dword:, hex: and hex(N): (bytes in
// hexadecimal, a trailing backslash continues the line; REG_EXPAND_SZ and
// REG_MULTI_SZ in UTF-16 as the editor writes them), @ for the default
// value, comment lines beginning with ';'.  Keys keep the order of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "registry_tree.h"

namespace tarn::registry {

inline constexpr const char *kRegistryFileHeader = "Windows Registry Editor Version 5.00";
inline constexpr const char *kLocalMachine = "HKEY_LOCAL_MACHINE";

struct ParseError {
    size_t line = 0;        // 1-based; 0 when the text parsed
    std::string reason;
};

// Reads the text into `hklm` (which should be empty).  Any malformed line
// refuses the whole text: `hklm` is then left empty and the error names the
// line.  Never reads outside [data, data + size).
bool ParseRegistryText(const uint8_t *data, size_t size, Key &hklm, ParseError &error);

// The text of `hklm`: every key below it, parents before children, in tree
// order, each followed by its values and a blank line; lines end with CR LF.
std::string FormatRegistryText(const Key &hklm);

}  // namespace tarn::registry
