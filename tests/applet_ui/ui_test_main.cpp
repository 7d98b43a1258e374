// SPDX-License-Identifier: Apache-2.0
// ui_test_main.cpp - every dialog test runs on Qt's offscreen platform, in
// an application object made before the first test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No screen: the dialogs are drawn into memory, where grab() reads them.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
