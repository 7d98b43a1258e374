// SPDX-License-Identifier: Apache-2.0
// CPlApplet of the built QelZan.cpl, loaded as the Control Panel loads it:
// the message table, the inquiry records and the module found by its name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "win32standin.h"
#include "win32standin_host.h"

namespace {

// cpl.h's records are byte-packed.
static_assert(offsetof(NEWCPLINFOA, lData) == 12);
static_assert(sizeof(NEWCPLINFOA) == 12 + 2 * sizeof(void *) + 32 + 64 + 128);
static_assert(sizeof(((NEWCPLINFOA *)nullptr)->szName) == 32);
static_assert(sizeof(((NEWCPLINFOA *)nullptr)->szInfo) == 64);

class CplAppletTest : public ::testing::Test {
protected:
    void Load(const std::string &path)
    {
        // Never unmapped: the Qt libraries the module brings in are not
        // made to be unloaded, and once they are, LeakSanitizer finds what
        // they allocated at their start unreachable.
        module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        applet_ = reinterpret_cast<APPLET_PROC>(::dlsym(module_, "CPlApplet"));
        ASSERT_NE(applet_, nullptr);
    }
    void TearDown() override
    {
        if (module_) ::dlclose(module_);
    }
    LONG Send(UINT message, LPARAM one = 0, LPARAM two = 0) { return applet_(nullptr, message, one, two); }

    void *module_ = nullptr;
    APPLET_PROC applet_ = nullptr;
};

NEWCPLINFOA Filled()
{
    NEWCPLINFOA info;
    std::memset(&info, 0x5A, sizeof info);
    return info;
}

TEST_F(CplAppletTest, MessageTable)
{
    Load(QELZAN_CPL_PATH);
    struct Row {
        UINT message;
        LONG result;
    };
    // CPL_DBLCLK and CPL_STARTWPARMSA for index 1 open nothing.
    const Row rows[] = {{CPL_INIT, 1}, {CPL_GETCOUNT, 1}, {CPL_SELECT, 0},      {CPL_STOP, 0},
                        {0, 0},        {10, 0},          {CPL_DBLCLK, 1},       {CPL_STARTWPARMSA, 1},
                        {CPL_EXIT, 1}, {0x7FFF, 0}};
    win32host::MessageBoxRecorder boxes;
    for (const Row &row : rows) EXPECT_EQ(Send(row.message, 1, 0), row.result) << row.message;
    EXPECT_TRUE(boxes.calls().empty());
}

TEST_F(CplAppletTest, InquireGivesTheResourceIds)
{
    Load(QELZAN_CPL_PATH);
    ASSERT_EQ(Send(CPL_INIT), 1);
    CPLINFO info{7, 7, 7, 7};
    EXPECT_EQ(Send(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 1);
    EXPECT_EQ(static_cast<int>(info.idIcon), 139);
    EXPECT_EQ(static_cast<int>(info.idName), 103);
    EXPECT_EQ(static_cast<int>(info.idInfo), 104);
    EXPECT_EQ(static_cast<LONG_PTR>(info.lData), 0);
    CPLINFO other{7, 7, 7, 7};
    EXPECT_EQ(Send(CPL_INQUIRE, 1, reinterpret_cast<LPARAM>(&other)), 1);
    EXPECT_EQ(static_cast<int>(other.idIcon), 7);
    EXPECT_EQ(static_cast<LONG_PTR>(other.lData), 0);
}

TEST_F(CplAppletTest, NewInquireLoadsIconAndStrings)
{
    Load(QELZAN_CPL_PATH);
    ASSERT_EQ(Send(CPL_INIT), 1);
    NEWCPLINFOA info = Filled();
    EXPECT_EQ(Send(CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 1);
    EXPECT_EQ(static_cast<size_t>(info.dwSize), sizeof(NEWCPLINFOA));
    EXPECT_EQ(static_cast<DWORD>(info.dwHelpContext), 0u);
    EXPECT_EQ(static_cast<LONG_PTR>(info.lData), 0);
    EXPECT_STREQ(info.szName, "Link Aggregation");
    EXPECT_STREQ(info.szInfo, "Configures Link Aggregation Settings");
    EXPECT_EQ(info.szHelpFile[0], '\0');
    const win32host::ResourceIcon *icon = win32host::IconOf(static_cast<HICON>(info.hIcon));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->id, 139u);
    ASSERT_GE(icon->size, 22u);
    EXPECT_EQ(std::memcmp(icon->data, "\0\0\1\0\1\0", 6), 0) << "an icon file of one image";

    // Another index: size, application data and help file only.
    NEWCPLINFOA other = Filled();
    EXPECT_EQ(Send(CPL_NEWINQUIRE, 1, reinterpret_cast<LPARAM>(&other)), 1);
    EXPECT_EQ(static_cast<size_t>(other.dwSize), sizeof(NEWCPLINFOA));
    EXPECT_EQ(static_cast<LONG_PTR>(other.lData), 0);
    EXPECT_EQ(other.szHelpFile[0], '\0');
    EXPECT_EQ(static_cast<unsigned char>(other.szName[0]), 0x5A);
    EXPECT_EQ(static_cast<unsigned char>(other.szInfo[0]), 0x5A);
    EXPECT_EQ(static_cast<DWORD>(other.dwHelpContext), 0x5A5A5A5Au);
}

TEST_F(CplAppletTest, AModuleOfAnotherNameFindsNoResources)
{
    char pattern[] = "/tmp/tarn-cpl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string copy = std::string(pattern) + "/Other.cpl";
    std::filesystem::copy_file(QELZAN_CPL_PATH, copy);
    Load(copy);
    ASSERT_EQ(Send(CPL_INIT), 1);
    NEWCPLINFOA info = Filled();
    EXPECT_EQ(Send(CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 1);
    EXPECT_EQ(static_cast<HICON>(info.hIcon), nullptr);
    EXPECT_STREQ(info.szName, "");
    EXPECT_STREQ(info.szInfo, "");
    std::filesystem::remove_all(pattern);
}

TEST_F(CplAppletTest, DoubleClickOpensTheMainDialogWithoutOwner)
{
    char pattern[] = "/tmp/tarn-cpl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    win32host::SetSystemRoot(pattern);  // no driver runs there
    Load(QELZAN_CPL_PATH);
    ASSERT_EQ(Send(CPL_INIT), 1);
    for (UINT message : {CPL_DBLCLK, CPL_STARTWPARMSA}) {
        win32host::MessageBoxRecorder boxes;
        EXPECT_EQ(Send(message, 0, 0), 1);
        // Without the dialogs, or without a driver, the dialog's start ends
        // in one box with the module's name as caption.
        ASSERT_GE(boxes.calls().size(), 1u);
        EXPECT_EQ(boxes.calls()[0].caption, "QelZan");
        EXPECT_EQ(boxes.calls()[0].owner, nullptr);
    }
    EXPECT_EQ(Send(CPL_EXIT), 1);
    std::filesystem::remove_all(pattern);
}

}  // namespace
