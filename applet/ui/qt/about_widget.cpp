// SPDX-License-Identifier: Apache-2.0
// about_widget.cpp - the About box from its control table.
#include "about_widget.h"

#include <QPushButton>

#include "control_builder.h"
#include "dialog_icon.h"
#include "texts.h"

namespace qelzan::ui {

AboutWidget::AboutWidget(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QString::fromLatin1(text::kAboutTitle));
    setWindowIcon(DialogIcon());
    BuiltControls built = BuildControls(*this, AboutLayout());
    connect(static_cast<QPushButton *>(built.ById(id::kOk)), &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace qelzan::ui
