// SPDX-License-Identifier: Apache-2.0
// chooser.h - what a combo box or drop-down list holds: its entries, the
// selected one, the text of its edit field and whether it takes input.
#pragma once

#include <string>
#include <vector>

namespace qelzan::ui {

struct Chooser {
    std::vector<std::string> entries;
    int selected = -1;   // index into entries, -1 none
    std::string text;    // edit field (the selected entry's text after a selection)
    bool enabled = true;
    bool sorted = false; // entries kept in text order, as a sorted combo box keeps them

    void Clear();
    // Appends, or inserts at its place in text order when sorted; returns the index.
    int Add(const std::string &entry);
    // Selects the entry whose text equals `entry`; none when there is no such entry.
    void SelectText(const std::string &entry);
    void SelectNumber(int number) { SelectText(std::to_string(number)); }
    void Select(int index);
    // The user typed into the edit field: no entry is selected any more.
    void Type(const std::string &typed);
    // Index of the entry whose whole text equals `text`, letter case ignored; -1 none.
    int FindExact(const std::string &text) const;
};

}  // namespace qelzan::ui
