/*
 * Turns a status into its name by searching a small table, and falls back to eight hexadecimal
 * digits for values the table lacks.
 */
#include "status_text.h"

#include <cstdio>

namespace tarnsim {

std::string StatusText(NTSTATUS status)
{
    struct Name {
        NTSTATUS status;
        const char *text;
    };
    static const Name kNames[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_NO_SUCH_FILE, "STATUS_NO_SUCH_FILE"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
        {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    };
    // To give another status a name, add it to the table; order matters only if a value appears
    // twice, when the first entry wins.
    for (const Name &name : kNames) {
        if (name.status == status) return name.text;
    }
    char text[16];
    // NTSTATUS is signed, while %X expects an unsigned value.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace tarnsim
