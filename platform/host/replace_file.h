// SPDX-License-Identifier: Apache-2.0
// replace_file.h - replacing a file whole: the new text goes to a temporary
// file beside it, is flushed and renamed over the old one, so that no
// reader and no crash ever sees part of it.
#pragma once

#include <string>

namespace tarn::files {

struct ReplaceResult {
    int error_number = 0;  // errno of the step that failed, 0 on success
    std::string error;     // one line for a person, naming the file
    bool ok() const { return error_number == 0; }
};

// Writes `text` as the file at `path` (mode 0644).  On failure the file is
// as it was and no temporary is left.  The directory must exist.
ReplaceResult ReplaceFile(const std::string &path, const std::string &text);

// The directory part of `path`: "." for a bare name, "/" for the root.
std::string DirectoryOf(const std::string &path);

// "WHAT PATH: the error's text".
std::string Describe(const std::string &what, const std::string &path, int error_number);

}  // namespace tarn::files
