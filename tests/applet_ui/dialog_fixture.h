// SPDX-License-Identifier: Apache-2.0
// dialog_fixture.h - the dialogs against a real tarnd: a fresh system root
// per test with tarnd on simulated adapters (which enters them in the
// root's registry), the Win32 stand-in pointed at that root, message boxes
// recorded and answered by the test, and PNGs of the dialogs saved into
// the build tree.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port_table.h"
#include "process_runner.h"
#include "win32standin_host.h"

class QComboBox;

namespace dialogtest {

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // tarnd --root ROOT --log ROOT/debug.log --sim PORTS, up when its pid
    // file names it.
    void StartDriver(const std::string &sim_ports);
    int StopDriver();
    // Message boxes are answered from `answers` in order, IDOK after them.
    void AnswerBoxes(std::vector<int> answers);
    const std::vector<win32host::MessageBoxCall> &Boxes() const { return boxes_->calls(); }
    std::vector<std::string> BoxTexts() const;

    // The driver's table read through the control device (only while no
    // dialog holds it).
    qelzan::PortTable DriverTable();
    // Control requests the driver received so far (its debug log).
    size_t DeviceRequests() const;
    std::string ConfigFile() const;
    bool ConfigFileExists() const;
    void WriteConfigFile(const std::string &text) const;
    // ROOT/system32/config/registry.reg
    std::string RegistryFile() const;
    void WriteRegistryFile(const std::string &text) const;
    // Takes the "MACAddress" value of the adapter with this address out of
    // the registry, as a broken installation would leave it.
    void RemoveMacAddress(const std::string &mac_text) const;

    std::string root_;
    servicetest::BackgroundProcess tarnd_;
    std::unique_ptr<win32host::MessageBoxRecorder> boxes_;
};

// The record of `port` in `table`; fails the test when there is none.
PORT_CONFIG RecordOf(const qelzan::PortTable &table, unsigned port);

// The file line of one record, as the writer prints it.
std::string Line(unsigned port, unsigned flags, unsigned key, int activity, int timeout, int master, unsigned id);

// Saves `widget` as BUILD/tests/applet_ui/png/NAME.png.
void SavePng(QWidget *widget, const std::string &name);

// Lets the event loop run until `condition` holds (false after 10 s).
bool WaitUntil(const std::function<bool()> &condition);

// The user's actions on the Qt widgets.
void ChooseEntry(QComboBox *combo, const std::string &text);
void ClickRow(QWidget *list, int row);         // -1: the empty part below the rows
void DoubleClickRow(QWidget *list, int row);
void ClickWidget(QWidget *widget);
template <typename T> T *Find(QWidget *dialog, int control_id);

// Runs one step on each modal dialog that comes up, in order, while the
// test's action runs: each step gets the dialog and must end it.  A dialog
// whose title is not the step's fails the test and is rejected.
class ModalScript {
public:
    using Step = std::function<void(QWidget *dialog)>;
    ModalScript();
    ~ModalScript();
    ModalScript &Then(const std::string &title, Step step);
    // Every step ran.
    bool done() const { return next_ == steps_.size(); }
    std::vector<std::string> seen() const { return seen_; }

private:
    void Look();
    struct Entry {
        std::string title;
        Step step;
    };
    std::vector<Entry> steps_;
    size_t next_ = 0;
    QPointer<QWidget> last_;
    std::vector<std::string> seen_;
    class QTimer *timer_;
};

}  // namespace dialogtest

#include "control_builder.h"

template <typename T> T *dialogtest::Find(QWidget *dialog, int control_id)
{
    T *found = dialog->findChild<T *>(qelzan::ui::ControlName(control_id));
    EXPECT_NE(found, nullptr) << "no control " << control_id;
    return found;
}
