// SPDX-License-Identifier: Apache-2.0
// text_files.cpp - binary streams, no line-end translation.
#include "text_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testkit
