// SPDX-License-Identifier: Apache-2.0
// win32_root.cpp - temporary system roots.
#include "win32_root.h"

#include "temp_root.h"
#include "win32standin_host.h"

namespace applettest {

// Gives each test a temporary system root with administrator rights and deletes it afterwards. A
// fixture that overrides SetUp must call this one before WriteRegistry or ReadRegistry, whose file
// lies under that root.
void Win32RootTest::SetUp()
{
    root_ = testkit::MakeTempRoot("win32");
    ASSERT_FALSE(root_.empty());
    win32host::SetSystemRoot(root_);
    win32host::SetAdministrator(true);
}

void Win32RootTest::TearDown() { testkit::RemoveTempRoot(root_); }

void Win32RootTest::WriteRegistry(const std::string &body)
{
    WriteFile(win32host::RegistryFilePath(), "Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

std::string Win32RootTest::ReadRegistry() const { return ReadFile(win32host::RegistryFilePath()); }

}  // namespace applettest
