// SPDX-License-Identifier: Apache-2.0
// files.cpp - CreateFileA for the control device "\\.\tarn" (the control
// channel under the system root) and for plain files under the system root;
// DeviceIoControl, WriteFile, FlushFileBuffers, MoveFileExA, DeleteFileA,
// CloseHandle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "control_client.h"
#include "control_protocol.h"
#include "standin_state.h"
#include "system_root.h"
#include "win32standin_host.h"

using namespace win32standin;

namespace {

namespace control = tarn::control;

struct DeviceHandle : HandleObject {
    std::mutex mutex;  // one request at a time on a handle, as the I/O is synchronous
    std::unique_ptr<control::ControlClient> client;
};

struct FileHandle : HandleObject {
    int fd = -1;
    DWORD access = 0;
    ~FileHandle() override
    {
        if (fd >= 0) ::close(fd);
    }
};

constexpr int kDeviceTimeoutMs = 30000;

// "\\.\tarn", with the device's name matched without regard to case.
bool IsControlDevice(const char *name)
{
    return std::strncmp(name, "\\\\.\\", 4) == 0 && ::strcasecmp(name + 4, "tarn") == 0;
}

// What an NT status of the device becomes for a Win32 caller.
DWORD Win32ErrorOf(uint32_t status)
{
    switch (status) {
    case control::kStatusAccessDenied:
    case control::kStatusPrivilegeNotHeld: return ERROR_ACCESS_DENIED;
    case control::kStatusInvalidHandle: return ERROR_INVALID_HANDLE;
    case control::kStatusInvalidParameter: return ERROR_INVALID_PARAMETER;
    case control::kStatusInvalidDeviceRequest: return ERROR_INVALID_FUNCTION;
    case control::kStatusBufferTooSmall: return ERROR_INSUFFICIENT_BUFFER;
    case control::kStatusInvalidBufferSize: return ERROR_INVALID_PARAMETER;
    case control::kStatusObjectNameNotFound: return ERROR_FILE_NOT_FOUND;
    case 0x80000005u: return ERROR_MORE_DATA;  // STATUS_BUFFER_OVERFLOW
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD Win32ErrorOfErrno(int error_number)
{
    switch (error_number) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return 80;  // ERROR_FILE_EXISTS
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    default: return ERROR_GEN_FAILURE;
    }
}

HANDLE OpenDevice()
{
    control::ControlClient::OpenResult opened =
        control::ControlClient::Open(tarn::ControlSocketPath(win32host::SystemRoot()), kDeviceTimeoutMs);
    if (!opened.client) {
        switch (opened.failure) {
        case control::ControlClient::OpenFailure::NotRunning: return Fail(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
        case control::ControlClient::OpenFailure::PermissionDenied:
        case control::ControlClient::OpenFailure::Busy: return Fail(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
        default: break;
        }
        return Fail(INVALID_HANDLE_VALUE, opened.status != control::kStatusSuccess ? Win32ErrorOf(opened.status)
                                                                                    : ERROR_GEN_FAILURE);
    }
    auto device = std::make_shared<DeviceHandle>();
    device->client = std::move(opened.client);
    return AddHandle(device);
}

HANDLE OpenFile(const char *name, DWORD access, DWORD disposition, DWORD attributes)
{
    int flags = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        if (!write) return Fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
        flags |= O_TRUNC;
        break;
    default: return Fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    }
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    std::string path = win32host::HostPath(name);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        int saved = errno;
        // A missing directory on the way is "path not found", as on Windows.
        if (saved == ENOENT && (flags & O_CREAT) != 0) return Fail(INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND);
        return Fail(INVALID_HANDLE_VALUE, Win32ErrorOfErrno(saved));
    }
    auto file = std::make_shared<FileHandle>();
    file->fd = fd;
    file->access = access;
    return AddHandle(file);
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    if (lpFileName == nullptr || hTemplateFile != nullptr) return Fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    if (IsControlDevice(lpFileName)) {
        if (dwCreationDisposition != OPEN_EXISTING) return Fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
        return OpenDevice();
    }
    if (std::strncmp(lpFileName, "\\\\.\\", 4) == 0) return Fail(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
    return OpenFile(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    auto device = FindHandle<DeviceHandle>(hDevice);
    if (!device) return Fail(FALSE, ERROR_INVALID_HANDLE);
    // Synchronous calls only, and a synchronous call needs somewhere to say
    // how many bytes came back.
    if (lpOverlapped != nullptr || lpBytesReturned == nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return Fail(FALSE, ERROR_INVALID_PARAMETER);
    *lpBytesReturned = 0;
    std::lock_guard<std::mutex> lock(device->mutex);
    if (!device->client) return Fail(FALSE, ERROR_GEN_FAILURE);
    std::vector<uint8_t> input;
    if (nInBufferSize > 0) {
        const auto *bytes = static_cast<const uint8_t *>(lpInBuffer);
        input.assign(bytes, bytes + nInBufferSize);
    }
    std::optional<control::Answer> answer = device->client->DeviceIoControl(dwIoControlCode, input, nOutBufferSize);
    if (!answer) {
        // The driver went away: this handle is dead for good.
        device->client.reset();
        return Fail(FALSE, ERROR_GEN_FAILURE);
    }
    if (control::IsErrorStatus(answer->status)) return Fail(FALSE, Win32ErrorOf(answer->status));
    // Never more than the caller's buffer, whatever the answer claims.
    DWORD returned = std::min<DWORD>({answer->information, static_cast<DWORD>(answer->output.size()), nOutBufferSize});
    if (returned > 0) std::memcpy(lpOutBuffer, answer->output.data(), returned);
    *lpBytesReturned = returned;
    if (!control::IsSuccessStatus(answer->status)) return Fail(FALSE, Win32ErrorOf(answer->status));
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    auto file = FindHandle<FileHandle>(hFile);
    if (!file) return Fail(FALSE, ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if ((file->access & GENERIC_WRITE) == 0) return Fail(FALSE, ERROR_ACCESS_DENIED);
    const auto *data = static_cast<const uint8_t *>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t written = ::write(file->fd, data + done, nNumberOfBytesToWrite - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return Fail(FALSE, Win32ErrorOfErrno(saved));
        }
        done += static_cast<DWORD>(written);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    auto file = FindHandle<FileHandle>(hFile);
    if (!file) return Fail(FALSE, ERROR_INVALID_HANDLE);
    if (::fsync(file->fd) != 0) return Fail(FALSE, Win32ErrorOfErrno(errno));
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    std::string from = win32host::HostPath(lpExistingFileName);
    std::string to = win32host::HostPath(lpNewFileName);
    if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0 && ::access(to.c_str(), F_OK) == 0) {
        return Fail(FALSE, 183);  // ERROR_ALREADY_EXISTS
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(FALSE, Win32ErrorOfErrno(errno));
    if ((dwFlags & MOVEFILE_WRITE_THROUGH) != 0) {
        auto slash = to.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
    if (lpFileName == nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    if (::unlink(win32host::HostPath(lpFileName).c_str()) != 0) return Fail(FALSE, Win32ErrorOfErrno(errno));
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    std::shared_ptr<HandleObject> object = FindHandleObject(hObject);
    auto device = std::dynamic_pointer_cast<DeviceHandle>(object);
    auto file = std::dynamic_pointer_cast<FileHandle>(object);
    if (!device && !file) return Fail(FALSE, ERROR_INVALID_HANDLE);
    RemoveHandle(hObject);
    if (device) {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (device->client) device->client->Close();
        device->client.reset();
    }
    return TRUE;
}
