// SPDX-License-Identifier: Apache-2.0
// control_builder.h - the widgets of a dialog built from its control table:
// group boxes framing their controls, labels beside the controls that have
// one, push buttons in a row at the bottom.  Every control is named
// "control_<id>" (labels "label_<id>") so that tests find it.
#pragma once

#include <QString>

#include <map>
#include <span>
#include <vector>

#include "layouts.h"

class QDialog;
class QWidget;
class QGroupBox;

namespace qelzan::ui {

struct BuiltControls {
    std::vector<QWidget *> widgets;  // one per table entry, in table order
    QWidget *ById(int control_id) const;

    std::span<const ControlLayout> layout;
};

BuiltControls BuildControls(QDialog &dialog, std::span<const ControlLayout> layout);

QString ControlName(int control_id);

}  // namespace qelzan::ui
