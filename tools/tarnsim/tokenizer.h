// SPDX-License-Identifier: Apache-2.0
// tokenizer.h - one scenario line split into words: blanks separate words,
// '#' outside quotes starts a comment, "..." is one word (with \" and \\).
#pragma once

#include <string>
#include <vector>

namespace tarnsim {

struct Token {
    std::string text;
    bool quoted = false;
};

struct TokenizedLine {
    std::vector<Token> tokens;
    std::string command_text;           // the line without its comment and outer blanks
};

// Throws ScenarioError with the bare reason (the caller adds file:line).
TokenizedLine Tokenize(const std::string &line);

}  // namespace tarnsim
