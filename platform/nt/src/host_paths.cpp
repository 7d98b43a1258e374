// SPDX-License-Identifier: Apache-2.0
// \SystemRoot names BootOptions::system_root.  Each component is looked up
// case-insensitively, as NTFS would find it: "\SystemRoot\System32\Drivers"
// finds "system32/drivers".
#include "host_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "kernel_state.h"
#include "nt_names.h"

namespace ntsim::detail {
namespace {

// Writes *directory only when the path exists; on false it keeps its old value. stat follows
// symbolic links, so a link to a directory counts as one.
bool Exists(const std::string &path, bool *directory = nullptr)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (directory != nullptr) *directory = S_ISDIR(st.st_mode);
    return true;
}

// The entry of `directory` whose name equals `name` ignoring case, or "".
std::string MatchIgnoringCase(const std::string &directory, const std::string &name)
{
    std::string found;
    if (DIR *dir = opendir(directory.c_str())) {
        std::string wanted = FoldedUtf8(name);
        while (dirent *entry = readdir(dir)) {
            // If several entries differ only in case, the first one readdir returns wins. The name
            // is copied because the entry does not outlive the directory stream.
            if (FoldedUtf8(entry->d_name) == wanted) {
                found = entry->d_name;
                break;
            }
        }
        closedir(dir);
    }
    return found;
}

}  // namespace

HostPathResult MapNtPath(const std::u16string &nt_path)
{
    HostPathResult result;
    static const std::u16string root = u"\\SYSTEMROOT";
    std::u16string folded = Folded(nt_path);
    if (nt_path.empty() || nt_path[0] != u'\\') {
        result.status = STATUS_OBJECT_NAME_INVALID;
        return result;
    }
    // The second test rejects names that merely begin with the root, such as "\SystemRootX". In
    // these early returns the path stays empty.
    if (folded.compare(0, root.size(), root) != 0 ||
        (folded.size() > root.size() && folded[root.size()] != u'\\') ||
        Options().system_root.empty()) {
        result.status = STATUS_OBJECT_PATH_NOT_FOUND;
        return result;
    }
    std::vector<std::string> components;
    std::string rest = Utf8(nt_path.substr(root.size()));
    size_t start = 0;
    // Empty parts and "." are dropped: "\System32\\.\a.sys" gives "System32" and "a.sys". With
    // nothing after the root there are no components, and the result is the system root itself.
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part == "..") {
            result.status = STATUS_OBJECT_NAME_INVALID;  // never leave the system root
            return result;
        }
        if (!part.empty() && part != ".") components.push_back(part);
        start = end + 1;
    }
    std::string path = Options().system_root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    bool missing = false;
    for (size_t i = 0; i < components.size(); ++i) {
        std::string name = components[i];
        // The exact spelling is tried first, so the directory is scanned only when that fails.
        if (!missing && !Exists(path + "/" + name)) {
            std::string match = MatchIgnoringCase(path, name);
            if (!match.empty()) name = match;
        }
        path += "/" + name;
        if (!missing && !Exists(path)) {
            // From here on the remaining components are appended as given, without lookups. Of
            // three components, a missing third gives STATUS_OBJECT_NAME_NOT_FOUND (2 + 1 == 3), a
            // missing second STATUS_OBJECT_PATH_NOT_FOUND.
            missing = true;
            result.status = i + 1 == components.size() ? STATUS_OBJECT_NAME_NOT_FOUND
                                                       : STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    result.path = path;
    return result;
}

}  // namespace ntsim::detail

// The status is dropped: a rejected name gives an empty string, a missing file still gives its
// path.
std::string ntsim::HostPath(const std::u16string &nt_path) { return detail::MapNtPath(nt_path).path; }
