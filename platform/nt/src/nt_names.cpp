// SPDX-License-Identifier: Apache-2.0
#include "nt_names.h"

namespace ntsim::detail {

// Converts between counted UTF-16 strings and UTF-8 text, and folds case for name lookups. The
// conversions never reject malformed input: a lone surrogate is encoded as three bytes, and a
// truncated UTF-8 sequence yields the bits read so far. Folding changes only a to z, so other
// letters must match exactly.
std::u16string FromUnicodeString(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    // Length counts bytes, so 24 gives 12 units; an odd last byte is dropped.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string Utf8(const std::u16string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
            // Joins a surrogate pair and steps past its low half: d83d de00 gives 0x10000 + 0xf400
            // + 0x200 = 0x1f600.
            c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string Utf16(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c = b;
        int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
        // Keeps the lead byte's payload bits: e2 has two followers, so the mask is 0x0f and c
        // starts at 2; 82 and ac then make it 0x20ac. A stray byte from 80 to bf has no followers
        // and passes through as its own value.
        if (extra > 0) c = b & (0x3f >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (c >> 10));
            out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::u16string Folded(const std::u16string &s)
{
    std::u16string out = s;
    for (auto &c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

std::string FoldedUtf8(const std::string &s)
{
    std::string out = s;
    for (auto &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace ntsim::detail
