// SPDX-License-Identifier: Apache-2.0
// text_files.h - whole files read and written by tests, as bytes.
#pragma once

#include <string>

namespace testkit {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Writes exactly `text`, creating the directories above it.
void WriteFile(const std::string &path, const std::string &text);

}  // namespace testkit
