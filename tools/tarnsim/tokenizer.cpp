// SPDX-License-Identifier: Apache-2.0
#include "tokenizer.h"

#include "scenario.h"

namespace tarnsim {

namespace {

// Carriage return counts as a blank, so a line ending in CR LF leaves no stray character in its
// last word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

TokenizedLine Tokenize(const std::string &line)
{
    TokenizedLine out;
    // Index just past the last token. It lets command_text drop a comment without searching for
    // '#', which may also stand inside quotes.
    size_t end_of_command = 0;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token token;
        if (c == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q == '\\') {
                    // A backslash at the end of the line leaves closed false, so it is reported as
                    // an unclosed quote.
                    if (i >= line.size()) break;
                    char escaped = line[i++];
                    if (escaped != '"' && escaped != '\\') {
                        throw ScenarioError(std::string("unknown escape \\") + escaped +
                                            " in a quoted text (only \\\" and \\\\)");
                    }
                    token.text += escaped;
                    continue;
                }
                token.text += q;
            }
            if (!closed) throw ScenarioError("quoted text not closed");
            // Without this check "a"b would split into two tokens with no blank between them. A
            // comment may follow the closing quote directly.
            if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                throw ScenarioError("blank expected after a quoted text");
            }
        } else {
            while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                if (line[i] == '"') throw ScenarioError("quote inside a word: put the whole text in quotes");
                token.text += line[i++];
            }
        }
        end_of_command = i;
        out.tokens.push_back(std::move(token));
    }
    // For "  send 3 # x" begin is 2 and end_of_command is 8, giving "send 3". A blank or
    // comment-only line has end_of_command 0 and gives an empty text.
    size_t begin = 0;
    while (begin < end_of_command && IsBlank(line[begin])) ++begin;
    out.command_text = line.substr(begin, end_of_command - begin);
    return out;
}

}  // namespace tarnsim
