// SPDX-License-Identifier: Apache-2.0
// Native file reading on host files under the system root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testkit.h"

namespace {

// Checks opening, querying, reading and closing of files through the native calls, against a
// temporary host directory that stands in for the system root. The fixture builds the directory
// with one small data file before the kernel boots and deletes it afterwards. Tests pass NT-style
// names to a shared open helper and compare status codes, byte counts and the leak report with
// what is expected.
const std::string kContent = "3 1 0 0 0 3 0\n4 1 0 0 0 3 0\n";

class ZwFilesTest : public testkit::VirtualKernelTest {
protected:
    ZwFilesTest()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/ntsim-root-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/system32/drivers");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(root_ + "/system32/drivers/tarnconfig.dat") << kContent;
        boot_.system_root = root_;
    }
    ~ZwFilesTest() override { std::filesystem::remove_all(root_); }

    // The default options open a synchronous handle, which keeps a file position; passing 0 gives
    // one that does not. The status is returned unjudged, so failing opens can be tested too.
    NTSTATUS Open(const char16_t *name, HANDLE *handle, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT,
                  ULONG disposition = FILE_OPEN)
    {
        UNICODE_STRING path;
        // Only points at the caller's characters, so the name must stay alive until the create
        // call returns.
        RtlInitUnicodeString(&path, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        NTSTATUS status = ZwCreateFile(handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition, options,
                                       nullptr, 0);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
        }
        return status;
    }

    std::string root_;
};

}  // namespace

TEST_F(ZwFilesTest, OpensCaseInsensitivelyQueriesAndReads)
{
    const char16_t *name = u"\\SystemRoot\\System32\\Drivers\\TARNCONFIG.DAT";
    EXPECT_EQ(ntsim::HostPath(name), root_ + "/system32/drivers/tarnconfig.dat");
    HANDLE handle = nullptr;
    ASSERT_EQ(Open(name, &handle), STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);

    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(ZwQueryInformationFile(handle, &io, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, static_cast<LONGLONG>(kContent.size()));
    EXPECT_FALSE(info.Directory);
    EXPECT_EQ(ZwQueryInformationFile(handle, &io, &info, sizeof info - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);

    // Ten bytes more than the file holds: the read asks for 38, gets 28 and still succeeds. End of
    // file is reported only when a read starts at the end.
    std::string buffer(kContent.size() + 10, '\0');
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, kContent.size());
    EXPECT_EQ(buffer.substr(0, kContent.size()), kContent);
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer.data(), 4, nullptr, nullptr),
              STATUS_END_OF_FILE) << "the file position is at the end";
    EXPECT_EQ(io.Information, 0u);
    // An explicit offset overrides the position left at the end. Bytes 2 to 4 of "3 1 0 0" are "1
    // 0".
    offset.QuadPart = 2;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer.data(), 3, &offset, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(buffer.substr(0, 3), "1 0");

    EXPECT_NE(ntsim::UnloadReport().find("file handle"), std::string::npos) << "an open handle is a leak";
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

TEST_F(ZwFilesTest, NamesThatDoNotLeadToAFileFailAsNtDoes)
{
    struct Case {
        const char16_t *name;
        ULONG options;
        NTSTATUS status;
    };
    // A missing last component and a missing directory on the way give different statuses. A name
    // without a leading backslash and one containing ".." are both rejected as invalid, and
    // opening a directory fails when the options demand a non-directory.
    const Case cases[] = {
        {u"\\SystemRoot\\system32\\drivers\\missing.dat", 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\SystemRoot\\system32\\nodir\\tarnconfig.dat", 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\tarnconfig.dat", 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"tarnconfig.dat", 0, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\..\\etc\\passwd", 0, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\system32\\drivers", FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
    };
    for (const Case &c : cases) {
        // Starts as a non-null value, so the check for nullptr proves that the failed open cleared
        // it.
        HANDLE handle = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(Open(c.name, &handle, c.options), c.status) << ntsim::HostPath(c.name);
        EXPECT_EQ(handle, nullptr);
    }
    HANDLE handle;
    EXPECT_EQ(Open(u"\\SystemRoot\\system32\\drivers\\new.dat", &handle, 0, 2 /* FILE_CREATE */),
              STATUS_NOT_SUPPORTED);
    // A device name does not lie under the system root, so it has no host path.
    EXPECT_EQ(ntsim::HostPath(u"\\Device\\tarn"), "");
}

TEST_F(ZwFilesTest, ReadingWithoutAnOffsetNeedsASynchronousHandle)
{
    HANDLE handle;
    // Options of 0 leave out the synchronous flag. With no file position to fall back on, a read
    // without an offset is an invalid parameter.
    ASSERT_EQ(Open(u"\\SystemRoot\\system32\\drivers\\tarnconfig.dat", &handle, 0), STATUS_SUCCESS);
    char buffer[4];
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 4, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    ZwClose(handle);
}
