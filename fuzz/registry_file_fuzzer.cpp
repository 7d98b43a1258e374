// SPDX-License-Identifier: Apache-2.0
// registry_file_fuzzer.cpp - any bytes as the registry text file.
//
// The text is read as the Win32 stand-in and tarnd read it.  A refused text
// leaves the tree empty.  An accepted one must come back the same through
// the writer: the written text reads again, and writing that gives the same
// text.  The adapter driver's entries are read from it and, written back in
// the layout the registry names, read back the same (version 4: see below).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter_entries.h"
#include "fuzz_system.h"
#include "registry_text.h"
#include "registry_tree.h"

namespace {

namespace reg = tarn::registry;
using tarnfuzz::Fail;

bool SameEntries(const std::vector<reg::AdapterEntry> &a, const std::vector<reg::AdapterEntry> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].mac != b[i].mac || a[i].interface != b[i].interface) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reg::Key hklm;
    reg::ParseError error;
    if (!reg::ParseRegistryText(data, size, hklm, error)) {
        if (!hklm.subkeys().empty() || !hklm.values().empty()) Fail("a refused text left keys behind");
        if (error.line == 0) Fail("a refused text names no line");
        return 0;
    }
    std::string text = reg::FormatRegistryText(hklm);
    reg::Key again;
    if (!reg::ParseRegistryText(reinterpret_cast<const uint8_t *>(text.data()), text.size(), again, error)) {
        Fail("the written text is refused at line " + std::to_string(error.line) + ": " + error.reason + "\n" + text);
    }
    if (reg::FormatRegistryText(again) != text) Fail("writing the text read back changes it:\n" + text);

    uint32_t major = reg::ConfiguredMajorVersion(hklm);
    std::vector<reg::AdapterEntry> entries = reg::ReadAdapterEntries(hklm);
    reg::WriteAdapterEntries(hklm, major, entries);
    std::vector<reg::AdapterEntry> written = reg::ReadAdapterEntries(hklm);
    if (!SameEntries(written, entries)) Fail("the adapter entries do not read back as written");
    return 0;
}
