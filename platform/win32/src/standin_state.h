// SPDX-License-Identifier: Apache-2.0
// standin_state.h - what the calls of the stand-in share: the system root,
// rights, the last error and the table of handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "win32standin.h"

namespace win32standin {

// Sets the calling thread's last error and returns `result` (for
// `return Fail(FALSE, ERROR_X);`).
template <typename T>
T Fail(T result, DWORD error)
{
    SetLastError(error);
    return result;
}

bool IsAdministrator();

// Objects behind HANDLE and SC_HANDLE values.
struct HandleObject {
    virtual ~HandleObject() = default;
};

// Enters an object; the handle value is never 0 nor INVALID_HANDLE_VALUE.
void *AddHandle(std::shared_ptr<HandleObject> object);
// The object of a handle, or null (also for a handle of another kind).
template <typename T>
std::shared_ptr<T> FindHandle(const void *handle);
std::shared_ptr<HandleObject> FindHandleObject(const void *handle);
// Takes the handle out; the object lives on while others hold it.
std::shared_ptr<HandleObject> RemoveHandle(const void *handle);

template <typename T>
std::shared_ptr<T> FindHandle(const void *handle)
{
    return std::dynamic_pointer_cast<T>(FindHandleObject(handle));
}

// The registry file's path and a one-line complaint about it on stderr
// (once per distinct text), for a file the stand-in refuses.
void ReportRegistryProblem(const std::string &text);

}  // namespace win32standin
