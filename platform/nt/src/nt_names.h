// SPDX-License-Identifier: Apache-2.0
// nt_names.h - conversions between NT's counted UTF-16 names and host strings.
#pragma once

#include <string>

#include "ntstandin.h"

namespace ntsim::detail {

std::u16string FromUnicodeString(PCUNICODE_STRING s);
std::string Utf8(const std::u16string &s);
std::u16string Utf16(const std::string &s);
// Case-folded for the object namespace, which compares names case-insensitively.
std::u16string Folded(const std::u16string &s);
std::string FoldedUtf8(const std::string &s);

}  // namespace ntsim::detail
