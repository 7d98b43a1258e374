// SPDX-License-Identifier: Apache-2.0
// win32_root.cpp - temporary system roots.
#include "win32_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "win32standin_host.h"

namespace applettest {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void Win32RootTest::SetUp()
{
    char pattern[] = "/tmp/tarn-win32-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(fs::path(root_) / "system32" / "drivers");
    fs::create_directories(fs::path(root_) / "system32" / "config");
    win32host::SetSystemRoot(root_);
    win32host::SetAdministrator(true);
}

void Win32RootTest::TearDown()
{
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

void Win32RootTest::WriteRegistry(const std::string &body)
{
    WriteFile(win32host::RegistryFilePath(), "Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

std::string Win32RootTest::ReadRegistry() const { return ReadFile(win32host::RegistryFilePath()); }

}  // namespace applettest
