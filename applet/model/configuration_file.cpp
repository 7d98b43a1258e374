// SPDX-License-Identifier: Apache-2.0
// configuration_file.cpp - WriteConfigurationFile: the table's text into a
// file beside tarnconfig.dat, which then replaces it.
#include "configuration_file.h"

#include "apply_rules.h"
#include "configfile_format.h"

namespace qelzan {

namespace {

constexpr UINT kWindowsDirectorySize = 512;

void ShowUnableToOpen()
{
    MessageBoxA(nullptr, kUnableToOpenConfigurationFile, kConfigureErrorCaption, MB_ICONSTOP | MB_OK);
}

}  // namespace

std::string ConfigurationFilePath()
{
    char directory[kWindowsDirectorySize];
    UINT length = GetWindowsDirectoryA(directory, kWindowsDirectorySize);
    if (length == 0 || length >= kWindowsDirectorySize) return {};
    return std::string(directory, length) + kConfigurationFileSuffix;
}

int WriteConfigurationFile(const PortTable &table)
{
    const std::string path = ConfigurationFilePath();
    if (path.empty()) {
        ShowUnableToOpen();
        return -1;
    }
    const std::string text = tarn::FormatConfigFile(table.records);
    const std::string temp = path + ".new";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ShowUnableToOpen();
        return -1;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    // The old file stays until the new one is whole.
    if (!ok || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        ShowUnableToOpen();
        return -1;
    }
    return 1;
}

}  // namespace qelzan
