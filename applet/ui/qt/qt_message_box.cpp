// SPDX-License-Identifier: Apache-2.0
// qt_message_box.cpp - a MessageBoxA style as a QMessageBox.
#include "qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <utility>
#include <vector>

namespace qelzan::ui {

namespace {

QMessageBox::Icon IconOf(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

// The buttons of a style with the id each answers, in the order Windows
// shows them.
std::vector<std::pair<QMessageBox::StandardButton, int>> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNOCANCEL:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, 4 /* IDRETRY */}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, 3 /* IDABORT */}, {QMessageBox::Retry, 4}, {QMessageBox::Ignore, 5}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

}  // namespace

int ShowQtMessageBox(const win32host::MessageBoxCall &call)
{
    // The box is modal over whatever dialog is running; without an owner it
    // is modal over the whole application, as a box without owner is.
    QWidget *over = QApplication::activeModalWidget();
    QMessageBox box(IconOf(call.type), QString::fromLocal8Bit(call.caption.c_str()),
                    QString::fromLocal8Bit(call.text.c_str()), QMessageBox::NoButton, over);
    box.setObjectName(QStringLiteral("message_box"));
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    const auto buttons = ButtonsOf(call.type);
    for (const auto &[button, answer] : buttons) box.addButton(button);
    box.setDefaultButton(buttons.front().first);
    // Closing the box answers as its Cancel or No would; a box with one
    // button answers with that one.
    box.setEscapeButton(buttons.back().first);
    box.exec();
    QAbstractButton *clicked = box.clickedButton();
    for (const auto &[button, answer] : buttons)
        if (clicked == box.button(button)) return answer;
    return buttons.back().second;
}

QtMessageBoxes::QtMessageBoxes() : previous_(win32host::SetMessageBoxHandler(ShowQtMessageBox)) {}

QtMessageBoxes::~QtMessageBoxes() { win32host::SetMessageBoxHandler(previous_); }

}  // namespace qelzan::ui
