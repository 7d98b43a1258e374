// SPDX-License-Identifier: Apache-2.0
// registry_cache.cpp - the parsed registry, kept while the file's bytes are
// the same.  Reading the file is cheap; parsing it for every call of a
// lookup is not.
#include "registry_cache.h"

#include <mutex>
#include <string>
#include <vector>

#include "registry_file.h"
#include "standin_state.h"
#include "win32standin_host.h"

namespace win32standin {

namespace {

struct Cache {
    std::mutex mutex;
    std::string path;
    std::vector<uint8_t> bytes;
    std::shared_ptr<const tarn::registry::Key> hklm;
};

Cache g_cache;

}  // namespace

LONG RegistryFileStatus(const tarn::registry::FileResult &result)
{
    switch (result.status) {
    case tarn::registry::FileStatus::Ok: return ERROR_SUCCESS;
    case tarn::registry::FileStatus::Malformed: return ERROR_BADDB;
    case tarn::registry::FileStatus::AccessDenied: return ERROR_ACCESS_DENIED;
    case tarn::registry::FileStatus::Failed: break;
    }
    return ERROR_CANTREAD;
}

LONG CurrentRegistry(std::shared_ptr<const tarn::registry::Key> &hklm)
{
    const std::string path = win32host::RegistryFilePath();
    std::vector<uint8_t> bytes;
    tarn::registry::FileResult read = tarn::registry::ReadRegistryBytes(path, bytes);
    if (!read.ok()) {
        ReportRegistryProblem(read.error);
        return RegistryFileStatus(read);
    }
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    if (g_cache.hklm && g_cache.path == path && g_cache.bytes == bytes) {
        hklm = g_cache.hklm;
        return ERROR_SUCCESS;
    }
    auto parsed = std::make_shared<tarn::registry::Key>();
    tarn::registry::FileResult result = tarn::registry::ParseRegistryBytes(path, bytes, *parsed);
    if (!result.ok()) {
        ReportRegistryProblem(result.error);
        g_cache.hklm.reset();
        return RegistryFileStatus(result);
    }
    g_cache.path = path;
    g_cache.bytes = std::move(bytes);
    g_cache.hklm = parsed;
    hklm = std::move(parsed);
    return ERROR_SUCCESS;
}

}  // namespace win32standin
