// SPDX-License-Identifier: Apache-2.0
// chooser.cpp - the entries and selection of a combo box.
#include "chooser.h"

#include <algorithm>
#include <cctype>

namespace qelzan::ui {

// Keeps a combo box's entries, selected index and edit text in step. Select sets index and text
// together and SelectText goes through it, while Type keeps the text but drops the index, after
// which FindExact can map the text back to an entry.
void Chooser::Clear()
{
    entries.clear();
    selected = -1;
    text.clear();
}

int Chooser::Add(const std::string &entry)
{
    if (!sorted) {
        entries.push_back(entry);
        return static_cast<int>(entries.size()) - 1;
    }
    // Text order, a later equal entry after the earlier ones: "10" before "2".
    auto at = std::upper_bound(entries.begin(), entries.end(), entry);
    int index = static_cast<int>(at - entries.begin());
    entries.insert(at, entry);
    // An insert at or before the selected entry pushes it down by one: with "10" and "2" held and
    // index 1 selected, adding "15" lands at 1 and the selection moves to 2.
    if (selected >= index) ++selected;
    return index;
}

void Chooser::SelectText(const std::string &entry)
{
    auto at = std::find(entries.begin(), entries.end(), entry);
    Select(at == entries.end() ? -1 : static_cast<int>(at - entries.begin()));
}

void Chooser::Select(int index)
{
    // An index out of range means no selection, and the text goes with it.
    if (index < 0 || index >= static_cast<int>(entries.size())) {
        selected = -1;
        text.clear();
        return;
    }
    selected = index;
    text = entries[static_cast<size_t>(index)];
}

void Chooser::Type(const std::string &typed)
{
    selected = -1;
    text = typed;
}

int Chooser::FindExact(const std::string &wanted) const
{
    auto same = [&](const std::string &entry) {
        // The sizes are compared first because std::equal reads as many characters of wanted as
        // entry has.
        return entry.size() == wanted.size() &&
               std::equal(entry.begin(), entry.end(), wanted.begin(), [](char a, char b) {
                   // The cast matters: tolower is undefined for negative values other than EOF.
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    auto at = std::find_if(entries.begin(), entries.end(), same);
    return at == entries.end() ? -1 : static_cast<int>(at - entries.begin());
}

}  // namespace qelzan::ui
