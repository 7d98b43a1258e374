// SPDX-License-Identifier: Apache-2.0
// registry_tree.cpp - keys and values in memory.
#include "registry_tree.h"

#include <algorithm>
#include <cctype>

namespace tarn::registry {

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool SplitPath(std::string_view path, std::vector<std::string_view> &components)
{
    components.clear();
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return false;
        components.push_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

Key *Key::FindSubkey(std::string_view name) const
{
    for (const auto &key : subkeys_) {
        if (SameName(key->name(), name)) return key.get();
    }
    return nullptr;
}

Key &Key::CreateSubkey(std::string_view name)
{
    if (Key *existing = FindSubkey(name)) return *existing;
    subkeys_.push_back(std::make_unique<Key>(std::string(name)));
    return *subkeys_.back();
}

Key &Key::InsertSubkey(std::string_view name, size_t position)
{
    if (Key *existing = FindSubkey(name)) return *existing;
    if (position > subkeys_.size()) position = subkeys_.size();
    auto it = subkeys_.insert(subkeys_.begin() + static_cast<long>(position), std::make_unique<Key>(std::string(name)));
    return **it;
}

long Key::IndexOfSubkey(std::string_view name) const
{
    for (size_t i = 0; i < subkeys_.size(); ++i) {
        if (SameName(subkeys_[i]->name(), name)) return static_cast<long>(i);
    }
    return -1;
}

const Value *Key::FindValue(std::string_view name) const
{
    for (const auto &value : values_) {
        if (SameName(value.name, name)) return &value;
    }
    return nullptr;
}

void Key::SetValue(Value value)
{
    for (auto &existing : values_) {
        if (SameName(existing.name, value.name)) {
            existing.type = value.type;
            existing.data = std::move(value.data);
            return;
        }
    }
    values_.push_back(std::move(value));
}

bool Key::DeleteValue(std::string_view name)
{
    auto it = std::find_if(values_.begin(), values_.end(), [&](const Value &v) { return SameName(v.name, name); });
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
}

bool Key::DeleteSubkey(std::string_view name)
{
    auto it = std::find_if(subkeys_.begin(), subkeys_.end(),
                           [&](const std::unique_ptr<Key> &k) { return SameName(k->name(), name); });
    if (it == subkeys_.end()) return false;
    subkeys_.erase(it);
    return true;
}

Key *Key::Find(std::string_view path)
{
    std::vector<std::string_view> components;
    if (!SplitPath(path, components)) return nullptr;
    Key *key = this;
    for (std::string_view part : components) {
        key = key->FindSubkey(part);
        if (key == nullptr) return nullptr;
    }
    return key;
}

Key &Key::Create(std::string_view path)
{
    std::vector<std::string_view> components;
    SplitPath(path, components);
    Key *key = this;
    for (std::string_view part : components) key = &key->CreateSubkey(part);
    return *key;
}

Value StringValue(std::string name, std::string_view text, uint32_t type)
{
    Value value;
    value.name = std::move(name);
    value.type = type;
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    return value;
}

Value DwordValue(std::string name, uint32_t number)
{
    Value value;
    value.name = std::move(name);
    value.type = kTypeDword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    return value;
}

std::string ValueText(const Value &value)
{
    if (value.type != kTypeString && value.type != kTypeExpandString) return {};
    std::string text(value.data.begin(), value.data.end());
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace tarn::registry
