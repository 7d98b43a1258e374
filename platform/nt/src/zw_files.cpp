// SPDX-License-Identifier: Apache-2.0
// Native file reading on host files: ZwCreateFile (FILE_OPEN of existing
// files only), ZwQueryInformationFile (FileStandardInformation),
// ZwReadFile (synchronous) and ZwClose.  Handles are kernel handles of the
// stand-in; one still open at unload is reported as a leak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_paths.h"
#include "kernel_state.h"
#include "nt_names.h"

namespace ntsim::detail {
namespace {

// Implements file handles as a mutex-guarded table from HANDLE to a host descriptor opened
// read-only. ZwCreateFile adds an entry, the query and read calls look it up, and ZwClose or
// ResetFiles closes the descriptor and drops the entry. The table owns each descriptor, so an
// entry must not be erased without closing it. The call stack of the open is kept so that
// ReportFiles can say where a leaked handle came from.
struct OpenFile {
    int fd = -1;
    std::string path;
    bool directory = false;
    bool synchronous = false;
    // Byte offset for reads that name none. It is kept here because pread does not use or move the
    // descriptor's own offset.
    uint64_t position = 0;
    CallStack opened_at;
};

struct FileTable {
    std::mutex mu;
    // Last handle offset given out; it only grows, even across ResetFiles, so old handle values
    // are not reissued.
    uintptr_t next = 0;
    std::map<HANDLE, OpenFile> open;
};

FileTable &Files()
{
    static FileTable &table = *new FileTable;  // never destroyed: used until exit
    return table;
}

}  // namespace

void ResetFiles()
{
    FileTable &t = Files();
    std::lock_guard<std::mutex> guard(t.mu);
    for (auto &[handle, file] : t.open) close(file.fd);
    t.open.clear();
}

// Copies the table under the lock and formats the copy afterwards, so the call sites are described
// without the file mutex held.
void ReportFiles(std::vector<std::string> &lines)
{
    FileTable &t = Files();
    std::vector<std::pair<HANDLE, OpenFile>> files;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        files.assign(t.open.begin(), t.open.end());
    }
    for (const auto &[handle, file] : files) {
        lines.push_back("file handle " + Hex(handle) + " on " + file.path + " still open; opened at " +
                        DescribeSite(file.opened_at, SiteKind::Allocation));
    }
}

// Handles opened on objects by ObOpenObjectByPointer (security.cpp).
bool CloseObjectHandle(HANDLE handle);

}  // namespace ntsim::detail

using namespace ntsim::detail;

extern "C" NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes,
                                       PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                       ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                       ULONG EaLength)
{
    (void)DesiredAccess;
    (void)AllocationSize;
    (void)FileAttributes;
    (void)ShareAccess;
    (void)EaBuffer;
    (void)EaLength;
    RequirePassive("ZwCreateFile");
    CallStack stack = CaptureStack();
    if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    // Opens relative to a directory handle, and creating or overwriting
    // files, are not modelled: the driver only reads existing files.
    if (ObjectAttributes->RootDirectory != nullptr) return STATUS_INVALID_PARAMETER;
    if (CreateDisposition != FILE_OPEN) return STATUS_NOT_SUPPORTED;
    HostPathResult mapped = MapNtPath(FromUnicodeString(ObjectAttributes->ObjectName));
    if (!NT_SUCCESS(mapped.status)) return mapped.status;
    struct stat st {};
    if (stat(mapped.path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    bool directory = S_ISDIR(st.st_mode);
    if (directory && (CreateOptions & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
    if (!directory && (CreateOptions & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
    // NT file systems hold files and directories only: anything else (a
    // FIFO, a device node, a socket) is no file of theirs.  Opened without
    // blocking, and checked on the descriptor itself, so that a FIFO never
    // holds the caller up.
    if (!directory && !S_ISREG(st.st_mode)) return STATUS_OBJECT_NAME_NOT_FOUND;
    int fd = open(mapped.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) ||
        S_ISDIR(opened.st_mode) != directory) {
        close(fd);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileTable &t = Files();
    HANDLE handle;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        t.next += 4;
        handle = reinterpret_cast<HANDLE>(0x80000000u + t.next);
        OpenFile &file = t.open[handle];
        file.fd = fd;
        file.path = mapped.path;
        file.directory = directory;
        file.synchronous = (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
        file.opened_at = stack;
    }
    *FileHandle = handle;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

// Only FileStandardInformation is answered. The class and length are checked before the handle, so
// a bad class wins over a bad handle, and IoStatusBlock is left alone on failure.
extern "C" NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass)
{
    RequirePassive("ZwQueryInformationFile");
    if (FileInformationClass != FileStandardInformation) return STATUS_INVALID_INFO_CLASS;
    if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    int fd;
    {
        FileTable &t = Files();
        std::lock_guard<std::mutex> guard(t.mu);
        auto it = t.open.find(FileHandle);
        if (it == t.open.end()) return STATUS_INVALID_HANDLE;
        fd = it->second.fd;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return STATUS_UNSUCCESSFUL;
    auto *info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
    bool directory = S_ISDIR(st.st_mode);
    // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4096
    // bytes. Directories report zero for both sizes.
    info->AllocationSize.QuadPart = directory ? 0 : static_cast<LONGLONG>(st.st_blocks) * 512;
    info->EndOfFile.QuadPart = directory ? 0 : static_cast<LONGLONG>(st.st_size);
    info->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    info->DeletePending = FALSE;
    info->Directory = directory ? TRUE : FALSE;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = sizeof(FILE_STANDARD_INFORMATION);
    return STATUS_SUCCESS;
}

// Picks the offset from the caller or the stored position, reads until Length bytes or end of
// file, and then moves the position.
extern "C" NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    (void)ApcContext;
    (void)Key;
    RequirePassive("ZwReadFile");
    if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;  // synchronous only
    FileTable &t = Files();
    // Held through the whole read: it keeps the entry and its descriptor alive against ZwClose,
    // and makes reading and advancing the position one step. Reads on other handles wait as well.
    std::lock_guard<std::mutex> guard(t.mu);
    auto it = t.open.find(FileHandle);
    if (it == t.open.end()) return STATUS_INVALID_HANDLE;
    OpenFile &file = it->second;
    if (file.directory) return STATUS_INVALID_DEVICE_REQUEST;
    // A null ByteOffset and the special value with HighPart -1 both mean "from the current
    // position". The special value is negative as a 64-bit number, so it must be recognised before
    // negative offsets are rejected.
    bool use_position = ByteOffset == nullptr ||
                        (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION);
    if (use_position && !file.synchronous) return STATUS_INVALID_PARAMETER;
    if (!use_position && ByteOffset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
    uint64_t offset = use_position ? file.position : static_cast<uint64_t>(ByteOffset->QuadPart);
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return STATUS_UNSUCCESSFUL;
    // Only a read that starts at or past the end fails. In a 100-byte file, 20 bytes at offset 100
    // give STATUS_END_OF_FILE, while 20 bytes at offset 90 succeed with Information 10. A
    // zero-length read succeeds at any accepted offset.
    if (Length != 0 && offset >= static_cast<uint64_t>(st.st_size)) {
        IoStatusBlock->Status = STATUS_END_OF_FILE;
        IoStatusBlock->Information = 0;
        return STATUS_END_OF_FILE;
    }
    size_t done = 0;
    // pread may return fewer bytes than asked, so the rest is requested until Length is met or it
    // returns 0. An interrupted call is simply repeated.
    while (done < Length) {
        ssize_t n = pread(file.fd, static_cast<char *>(Buffer) + done, Length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return STATUS_UNSUCCESSFUL;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // Moves after reads at an explicit offset too, so a following positionless read continues from
    // there. A failed read leaves it unchanged.
    file.position = offset + done;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = done;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    RequirePassive("ZwClose");
    // Object handles are tried first; only a handle not closed there is looked up in the file
    // table.
    if (CloseObjectHandle(Handle)) return STATUS_SUCCESS;
    FileTable &t = Files();
    std::lock_guard<std::mutex> guard(t.mu);
    auto it = t.open.find(Handle);
    // Closing a handle twice ends here, since the first close erased its entry.
    if (it == t.open.end()) return STATUS_INVALID_HANDLE;
    close(it->second.fd);
    t.open.erase(it);
    return STATUS_SUCCESS;
}
