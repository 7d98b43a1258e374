// SPDX-License-Identifier: Apache-2.0
#include "system_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "configfile_format.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

// "Suite.Test", with the slashes of parameterised names made harmless.
std::string CurrentTestName()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "outside-a-test";
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // A slash left in the name would split it into nested directories, and removing path_ would
    // leave the outer one behind.
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

}  // namespace

TempSystemRoot::TempSystemRoot(const std::string &tag)
    : path_(fs::temp_directory_path() /
            ("tarn-" + tag + "-" + std::to_string(::getpid()) + "-" + CurrentTestName()))
{
    // Clears what an earlier process with the same pid may have left; a missing path is not an
    // error.
    fs::remove_all(path_);
    fs::create_directories(path_ / "system32" / "drivers");
}

TempSystemRoot::~TempSystemRoot()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempSystemRoot::ConfigPath() const
{
    return path_ / "system32" / "drivers" / "tarnconfig.dat";
}

void TempSystemRoot::WriteConfig(const std::vector<PORT_CONFIG> &records) const
{
    std::string error;
    if (!tarn::WriteConfigFile(ConfigPath().string(), records, &error)) throw std::runtime_error(error);
}

void TempSystemRoot::WriteConfigBytes(const std::string &bytes) const
{
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + ConfigPath().string());
}

void TempSystemRoot::RemoveConfig() const
{
    // Removing a file that does not exist is not an error either.
    fs::remove(ConfigPath());
}

}  // namespace testkit
