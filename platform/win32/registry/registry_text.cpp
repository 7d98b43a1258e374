// SPDX-License-Identifier: Apache-2.0
// registry_text.cpp - parsing and formatting registry editor text.
#include "registry_text.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace tarn::registry {

namespace {

constexpr size_t kMaxNameLength = 16383;  // Windows' longest value name

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexDigit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

std::string_view TrimRight(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view TrimLeft(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// A quoted text starting at text[0] == '"'; on success `rest` is what
// follows the closing quote.
bool ReadQuoted(std::string_view text, std::string &out, std::string_view &rest)
{
    out.clear();
    if (text.empty() || text.front() != '"') return false;
    size_t i = 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            rest = text.substr(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            char next = text[i + 1];
            if (next != '\\' && next != '"') return false;
            out.push_back(next);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return false;
}

// "2a,00,ff" (no continuation left) into bytes.
bool ReadHexBytes(std::string_view text, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    text = TrimLeft(TrimRight(text));
    if (text.empty()) return true;
    size_t i = 0;
    while (true) {
        text = TrimLeft(text.substr(i));
        if (text.size() < 2 || !IsHexDigit(text[0]) || !IsHexDigit(text[1])) return false;
        bytes.push_back(static_cast<uint8_t>(HexDigit(text[0]) * 16 + HexDigit(text[1])));
        text = TrimLeft(text.substr(2));
        if (text.empty()) return true;
        if (text.front() != ',') return false;
        i = 1;
    }
}

// UTF-16LE code units below 256 become bytes; others are not text this
// ANSI registry can hold.
bool Utf16ToAnsi(const std::vector<uint8_t> &wide, std::vector<uint8_t> &ansi)
{
    ansi.clear();
    if (wide.size() % 2 != 0) return false;
    for (size_t i = 0; i < wide.size(); i += 2) {
        if (wide[i + 1] != 0) return false;
        ansi.push_back(wide[i]);
    }
    return true;
}

std::vector<uint8_t> AnsiToUtf16(const std::vector<uint8_t> &ansi)
{
    std::vector<uint8_t> wide;
    for (uint8_t byte : ansi) {
        wide.push_back(byte);
        wide.push_back(0);
    }
    return wide;
}

std::string Escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

struct Line {
    std::string_view text;
    size_t number;
};

bool SplitLines(const uint8_t *data, size_t size, std::vector<Line> &lines, ParseError &error)
{
    std::string_view all(reinterpret_cast<const char *>(data), size);
    if (all.size() >= 3 && all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    size_t number = 1;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        std::string_view line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
            error = {number, "a control character inside the line"};
            return false;
        }
        lines.push_back({line, number});
        if (end == std::string_view::npos) break;
        start = end + 1;
        ++number;
    }
    return true;
}

bool ParseValue(std::string_view text, Value &value, std::string &reason)
{
    std::string_view rest;
    if (!text.empty() && text.front() == '@') {
        value.name.clear();
        rest = text.substr(1);
    } else {
        if (!ReadQuoted(text, value.name, rest)) {
            reason = "a value line must begin with a quoted name or @";
            return false;
        }
        if (value.name.size() > kMaxNameLength) {
            reason = "value name too long";
            return false;
        }
    }
    if (rest.empty() || rest.front() != '=') {
        reason = "'=' expected after the value name";
        return false;
    }
    rest = rest.substr(1);
    if (!rest.empty() && rest.front() == '"') {
        std::string content;
        std::string_view after;
        if (!ReadQuoted(rest, content, after) || !TrimRight(after).empty()) {
            reason = "malformed string value";
            return false;
        }
        value = StringValue(std::move(value.name), content);
        return true;
    }
    if (rest.substr(0, 6) == "dword:") {
        std::string_view digits = TrimRight(rest.substr(6));
        if (digits.size() != 8) {
            reason = "dword: needs eight hexadecimal digits";
            return false;
        }
        uint32_t number = 0;
        for (char c : digits) {
            if (!IsHexDigit(c)) {
                reason = "dword: needs eight hexadecimal digits";
                return false;
            }
            number = number * 16 + HexDigit(c);
        }
        value = DwordValue(std::move(value.name), number);
        return true;
    }
    uint32_t type = 0;
    std::string_view bytes_text;
    if (rest.substr(0, 4) == "hex:") {
        type = kTypeBinary;
        bytes_text = rest.substr(4);
    } else if (rest.substr(0, 4) == "hex(") {
        size_t close = rest.find("):");
        if (close == std::string_view::npos || close <= 4 || close > 12) {
            reason = "malformed hex(type): value";
            return false;
        }
        uint32_t number = 0;
        for (char c : rest.substr(4, close - 4)) {
            if (!IsHexDigit(c)) {
                reason = "malformed hex(type): value";
                return false;
            }
            number = number * 16 + HexDigit(c);
        }
        type = number;
        bytes_text = rest.substr(close + 2);
    } else {
        reason = "unknown value kind (a string, dword:, hex: or hex(type): expected)";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadHexBytes(bytes_text, bytes)) {
        reason = "malformed hexadecimal bytes";
        return false;
    }
    value.type = type;
    if (type == kTypeExpandString || type == kTypeMultiString) {
        if (!Utf16ToAnsi(bytes, value.data)) {
            reason = "text outside the 8-bit range";
            return false;
        }
    } else {
        value.data = std::move(bytes);
    }
    return true;
}

void AppendKey(std::string &out, const Key &key, const std::string &path)
{
    out.append("[").append(path).append("]\r\n");
    for (const Value &value : key.values()) {
        if (value.name.empty()) {
            out.append("@=");
        } else {
            out.append("\"").append(Escape(value.name)).append("\"=");
        }
        bool text_ok = value.type == kTypeString && !value.data.empty() && value.data.back() == 0;
        if (text_ok) {
            std::string_view text(reinterpret_cast<const char *>(value.data.data()), value.data.size() - 1);
            text_ok = text.find('\0') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
                      text.find('\r') == std::string_view::npos;
            if (text_ok) out.append("\"").append(Escape(text)).append("\"\r\n");
        }
        if (text_ok) continue;
        if (value.type == kTypeDword && value.data.size() == 4) {
            uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                              (static_cast<uint32_t>(value.data[3]) << 24);
            char digits[16];
            std::snprintf(digits, sizeof digits, "dword:%08x", number);
            out.append(digits).append("\r\n");
            continue;
        }
        std::vector<uint8_t> bytes = value.data;
        char prefix[24];
        if (value.type == kTypeBinary) {
            std::snprintf(prefix, sizeof prefix, "hex:");
        } else {
            std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
            if (value.type == kTypeExpandString || value.type == kTypeMultiString) bytes = AnsiToUtf16(bytes);
        }
        std::string line = prefix;
        size_t column = line.size() + value.name.size() + 3;
        for (size_t i = 0; i < bytes.size(); ++i) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
            line.append(pair);
            column += 2;
            if (i + 1 < bytes.size()) {
                line.push_back(',');
                ++column;
                if (column > 76) {
                    line.append("\\\r\n  ");
                    column = 2;
                }
            }
        }
        out.append(line).append("\r\n");
    }
    out.append("\r\n");
    for (const auto &sub : key.subkeys()) AppendKey(out, *sub, path + "\\" + sub->name());
}

}  // namespace

bool ParseRegistryText(const uint8_t *data, size_t size, Key &hklm, ParseError &error)
{
    error = {};
    hklm = Key();
    std::vector<Line> lines;
    if (!SplitLines(data, size, lines, error)) return false;

    size_t i = 0;
    while (i < lines.size() && TrimRight(lines[i].text).empty()) ++i;
    if (i >= lines.size() || TrimRight(lines[i].text) != kRegistryFileHeader) {
        error = {i < lines.size() ? lines[i].number : 1, std::string("not a registry file: \"") +
                                                              kRegistryFileHeader + "\" expected"};
        return false;
    }
    ++i;

    Key parsed;
    Key *current = nullptr;
    const std::string root_prefix = std::string(kLocalMachine);
    for (; i < lines.size(); ++i) {
        size_t number = lines[i].number;
        std::string text(TrimRight(lines[i].text));
        // A value's hexadecimal bytes continue on the next line after a
        // trailing backslash.
        while (!text.empty() && text.back() == '\\' && text.find("=hex") != std::string::npos) {
            if (i + 1 >= lines.size()) {
                error = {number, "the continued value ends with the file"};
                return false;
            }
            text.pop_back();
            ++i;
            text.append(TrimLeft(TrimRight(lines[i].text)));
        }
        std::string_view view = text;
        if (view.empty() || view.front() == ';') continue;
        if (view.front() == '[') {
            if (view.back() != ']') {
                error = {number, "a key line must end with ']'"};
                return false;
            }
            std::string_view path = view.substr(1, view.size() - 2);
            if (!path.empty() && path.front() == '-') {
                error = {number, "key deletions are not part of a registry file"};
                return false;
            }
            std::vector<std::string_view> components;
            if (!SplitPath(path, components) || components.empty() || !SameName(components[0], root_prefix)) {
                error = {number, "a key must be a path below HKEY_LOCAL_MACHINE"};
                return false;
            }
            current = &parsed;
            for (size_t c = 1; c < components.size(); ++c) current = &current->CreateSubkey(components[c]);
            continue;
        }
        if (current == nullptr) {
            error = {number, "a value before the first key"};
            return false;
        }
        Value value;
        std::string reason;
        if (!ParseValue(view, value, reason)) {
            error = {number, reason};
            return false;
        }
        current->SetValue(std::move(value));
    }
    hklm = std::move(parsed);
    return true;
}

std::string FormatRegistryText(const Key &hklm)
{
    std::string out = std::string(kRegistryFileHeader) + "\r\n\r\n";
    for (const auto &sub : hklm.subkeys()) AppendKey(out, *sub, std::string(kLocalMachine) + "\\" + sub->name());
    return out;
}

}  // namespace tarn::registry
