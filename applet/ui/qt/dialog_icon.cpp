// SPDX-License-Identifier: Apache-2.0
// dialog_icon.cpp - drawn once, at the sizes a window asks for.
#include "dialog_icon.h"

#include <QPainter>
#include <QPixmap>

namespace qelzan::ui {

namespace {

QPixmap Draw(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);
    // Three ports on the left, their links meeting in one trunk on the right.
    const QColor port(40, 80, 160);
    const QColor link(170, 30, 30);
    painter.setPen(QPen(link, 2.5));
    for (int y : {7, 16, 25}) painter.drawLine(QPointF(9, y), QPointF(22, 16));
    painter.setPen(QPen(link, 5));
    painter.drawLine(QPointF(22, 16), QPointF(31, 16));
    painter.setPen(Qt::NoPen);
    painter.setBrush(port);
    for (int y : {7, 16, 25}) painter.drawRoundedRect(QRectF(1, y - 4, 9, 8), 1.5, 1.5);
    return pixmap;
}

}  // namespace

QIcon DialogIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48}) icon.addPixmap(Draw(size));
    return icon;
}

}  // namespace qelzan::ui
