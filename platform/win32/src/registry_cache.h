// SPDX-License-Identifier: Apache-2.0
// registry_cache.h - HKEY_LOCAL_MACHINE as the registry file holds it now,
// parsed again only when the file changed (every change replaces the file,
// so its identity, size and time tell).  A lookup walks the registry with
// dozens of calls; each would otherwise read the whole file.
#pragma once

#include <memory>

#include "registry_file.h"
#include "registry_tree.h"
#include "win32standin.h"

namespace win32standin {

// ERROR_SUCCESS with the registry, ERROR_BADDB for a malformed file (reported
// on stderr), ERROR_ACCESS_DENIED or ERROR_CANTREAD when it cannot be read.
LONG CurrentRegistry(std::shared_ptr<const tarn::registry::Key> &hklm);

// The same statuses for a FileResult of the registry file.
LONG RegistryFileStatus(const tarn::registry::FileResult &result);

}  // namespace win32standin
