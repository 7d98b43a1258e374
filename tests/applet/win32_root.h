// SPDX-License-Identifier: Apache-2.0
// win32_root.h - a fresh system root for the Win32 stand-in per test, with
// the registry written from text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "text_files.h"

namespace applettest {

class Win32RootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // ROOT/system32/config/registry.reg: the header line, then `body`.
    void WriteRegistry(const std::string &body);
    std::string ReadRegistry() const;
    std::string Path(const std::string &relative) const { return root_ + "/" + relative; }

    std::string root_;
};

using testkit::ReadFile;
using testkit::WriteFile;

}  // namespace applettest
