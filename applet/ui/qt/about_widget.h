// SPDX-License-Identifier: Apache-2.0
// about_widget.h - the "About Zan" box.
#pragma once

#include <QDialog>

namespace qelzan::ui {

class AboutWidget : public QDialog {
    Q_OBJECT
public:
    explicit AboutWidget(QWidget *parent = nullptr);
};

}  // namespace qelzan::ui
