// SPDX-License-Identifier: Apache-2.0
// dialog_fixture.cpp - tarnd, the stand-in's root, boxes and PNGs per test.
#include "dialog_fixture.h"

#include <signal.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "driver_client.h"
#include "tarnd_start.h"
#include "temp_root.h"
#include "text_files.h"

namespace dialogtest {

namespace fs = std::filesystem;

using testkit::ReadFile;

void DialogTest::SetUp()
{
    root_ = testkit::MakeTempRoot("dialogs");
    ASSERT_FALSE(root_.empty());
    win32host::SetSystemRoot(root_);
    AnswerBoxes({});
}

void DialogTest::TearDown()
{
    boxes_.reset();
    if (tarnd_.Running()) {
        EXPECT_EQ(StopDriver(), 0) << ReadFile(root_ + "/tarnd.out");
        EXPECT_NE(ReadFile(root_ + "/tarnd.out").find("tarnd: stopped; nothing left at unload"), std::string::npos)
            << ReadFile(root_ + "/tarnd.out");
    }
    testkit::RemoveTempRoot(root_);
}

void DialogTest::StartDriver(const std::string &sim_ports)
{
    std::vector<std::string> args = {"--root", root_, "--log", root_ + "/debug.log"};
    if (!sim_ports.empty()) args.insert(args.end(), {"--sim", sim_ports});
    std::string failure = servicetest::StartTarnd(tarnd_, TARND_PATH, args, root_, root_ + "/tarnd.out");
    ASSERT_TRUE(failure.empty()) << failure;
}

int DialogTest::StopDriver() { return servicetest::StopTarnd(tarnd_); }

void DialogTest::AnswerBoxes(std::vector<int> answers)
{
    boxes_.reset();
    boxes_ = std::make_unique<win32host::MessageBoxRecorder>(std::move(answers));
}

std::vector<std::string> DialogTest::BoxTexts() const
{
    std::vector<std::string> texts;
    for (const auto &call : Boxes()) texts.push_back(call.text);
    return texts;
}

qelzan::PortTable DialogTest::DriverTable()
{
    qelzan::PortTable table;
    HANDLE device = qelzan::OpenDriver();
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << "the control device did not open";
    if (device == INVALID_HANDLE_VALUE) return table;
    qelzan::LoadPortTable(device, table);
    CloseHandle(device);
    return table;
}

size_t DialogTest::DeviceRequests() const
{
    const std::string log = ReadFile(root_ + "/debug.log");
    const std::string request = "TARN.SYS: IRP_MJ_DEVICE_CONTROL";
    size_t count = 0;
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
}

std::string DialogTest::ConfigFile() const { return ReadFile(root_ + "/system32/drivers/tarnconfig.dat"); }

bool DialogTest::ConfigFileExists() const { return fs::exists(root_ + "/system32/drivers/tarnconfig.dat"); }

void DialogTest::WriteConfigFile(const std::string &text) const
{
    testkit::WriteFile(root_ + "/system32/drivers/tarnconfig.dat", text);
}

std::string DialogTest::RegistryFile() const { return ReadFile(root_ + "/system32/config/registry.reg"); }

void DialogTest::WriteRegistryFile(const std::string &text) const
{
    testkit::WriteFile(root_ + "/system32/config/registry.reg", text);
}

void DialogTest::RemoveMacAddress(const std::string &mac_text) const
{
    std::string text = RegistryFile();
    const std::string value = "\"MACAddress\"=\"" + mac_text + "\"";
    size_t at = text.find(value);
    ASSERT_NE(at, std::string::npos) << "no adapter " << mac_text << " in\n" << text;
    size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    WriteRegistryFile(text);
}

PORT_CONFIG RecordOf(const qelzan::PortTable &table, unsigned port)
{
    int index = table.IndexOfPort(port);
    EXPECT_GE(index, 0) << "no record for port " << port;
    return index < 0 ? PORT_CONFIG{} : table.records[static_cast<size_t>(index)];
}

std::string Line(unsigned port, unsigned flags, unsigned key, int activity, int timeout, int master, unsigned id)
{
    char line[64];
    std::snprintf(line, sizeof line, "%.3u:%.3u:%.3u:%d:%d:%d:%.3u\r\n", port, flags, key, activity, timeout, master,
                  id);
    return line;
}

void SavePng(QWidget *widget, const std::string &name)
{
    QDir().mkpath(QStringLiteral(TARN_UI_PNG_DIR));
    QApplication::processEvents();
    const QString path = QStringLiteral(TARN_UI_PNG_DIR "/%1.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

bool WaitUntil(const std::function<bool()> &condition)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void ChooseEntry(QComboBox *combo, const std::string &text)
{
    int index = combo->findText(QString::fromStdString(text), Qt::MatchExactly);
    ASSERT_GE(index, 0) << "no entry " << text;
    // As the user does it: open the list and click the entry.
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    ASSERT_TRUE(WaitUntil([&] { return view->isVisible(); })) << "the list did not open";
    QModelIndex entry = view->model()->index(index, combo->modelColumn(), view->rootIndex());
    view->scrollTo(entry);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
    ASSERT_TRUE(WaitUntil([&] { return !view->isVisible(); })) << "the list did not close";
}

namespace {

QPoint RowPoint(QWidget *list, int row)
{
    auto *table = static_cast<QTableWidget *>(list);
    if (row < 0) {
        QPoint below(5, table->viewport()->height() - 3);
        return below;
    }
    return table->visualItemRect(table->item(row, 0)).center();
}

}  // namespace

void ClickRow(QWidget *list, int row)
{
    auto *table = static_cast<QTableWidget *>(list);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, RowPoint(list, row));
}

void DoubleClickRow(QWidget *list, int row)
{
    auto *table = static_cast<QTableWidget *>(list);
    QPoint at = RowPoint(list, row);
    // What a mouse delivers for a double-click: a click, then a second press
    // as a double-click, then its release.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
}

void ClickWidget(QWidget *widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

ModalScript::ModalScript() : timer_(new QTimer)
{
    QObject::connect(timer_, &QTimer::timeout, [this] { Look(); });
    timer_->start(5);
}

ModalScript::~ModalScript()
{
    timer_->stop();
    delete timer_;
}

ModalScript &ModalScript::Then(const std::string &title, Step step)
{
    steps_.push_back({title, std::move(step)});
    return *this;
}

void ModalScript::Look()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == last_ || !modal->isVisible()) return;
    last_ = modal;
    const std::string title = modal->windowTitle().toStdString();
    seen_.push_back(title);
    if (next_ >= steps_.size()) {
        ADD_FAILURE() << "unexpected dialog \"" << title << "\"";
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return;
    }
    Entry &entry = steps_[next_++];
    if (title != entry.title) {
        ADD_FAILURE() << "expected dialog \"" << entry.title << "\", got \"" << title << "\"";
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return;
    }
    // Run from the event loop, not from the timer: a step may open a modal
    // box of its own, and a timer does not fire again while its handler runs.
    QPointer<QWidget> target = modal;
    Step step = entry.step;
    QMetaObject::invokeMethod(
        timer_, [target, step] {
            if (target) step(target);
        },
        Qt::QueuedConnection);
}

}  // namespace dialogtest
