// SPDX-License-Identifier: Apache-2.0
// registry_tree.h - HKEY_LOCAL_MACHINE in memory: keys with their values and
// subkeys in the order they were made (the order the registry enumerates
// them), names matched without regard to case as Windows matches them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::registry {

// Value types, with the Win32 numbers.
inline constexpr uint32_t kTypeString = 1;        // REG_SZ
inline constexpr uint32_t kTypeExpandString = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kTypeBinary = 3;        // REG_BINARY
inline constexpr uint32_t kTypeDword = 4;         // REG_DWORD
inline constexpr uint32_t kTypeMultiString = 7;   // REG_MULTI_SZ

struct Value {
    std::string name;           // empty: the key's default value
    uint32_t type = kTypeString;
    std::vector<uint8_t> data;  // as RegQueryValueEx returns it; strings end with NUL
};

class Key {
public:
    explicit Key(std::string name = {}) : name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    const std::vector<std::unique_ptr<Key>> &subkeys() const { return subkeys_; }
    const std::vector<Value> &values() const { return values_; }

    Key *FindSubkey(std::string_view name) const;
    Key &CreateSubkey(std::string_view name);  // the existing one, or a new last one
    // A new subkey at `position` in the enumeration order (the existing one,
    // where it is, when the name is taken).
    Key &InsertSubkey(std::string_view name, size_t position);
    // Position of a subkey in the enumeration order, or -1.
    long IndexOfSubkey(std::string_view name) const;
    const Value *FindValue(std::string_view name) const;
    void SetValue(Value value);               // replaces one of the same name in place
    bool DeleteValue(std::string_view name);
    bool DeleteSubkey(std::string_view name);

    // A backslash-separated path below this key; empty: this key.  Null when
    // a component is missing.
    Key *Find(std::string_view path);
    const Key *Find(std::string_view path) const { return const_cast<Key *>(this)->Find(path); }
    Key &Create(std::string_view path);

private:
    std::string name_;
    std::vector<Value> values_;
    std::vector<std::unique_ptr<Key>> subkeys_;
};

bool SameName(std::string_view a, std::string_view b);

// Splits "A\B\C" into its components; false for an empty component.
bool SplitPath(std::string_view path, std::vector<std::string_view> &components);

// Value helpers.
Value StringValue(std::string name, std::string_view text, uint32_t type = kTypeString);
Value DwordValue(std::string name, uint32_t number);
// The text of a string value without its terminating NUL; empty for others.
std::string ValueText(const Value &value);

}  // namespace tarn::registry
