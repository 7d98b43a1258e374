// SPDX-License-Identifier: Apache-2.0
/*
 * configfile.cpp - ZwOpenAndReadFile: reads a file of the system's driver
 * directory whole into pool, followed by a NUL byte.
 *
 * Runs at passive level during adapter registration (native file calls).
 */
#include "tarn_internal.h"
#include "zan.h"

#define DRIVERS_DIRECTORY TARN_WIDE("\\SystemRoot\\system32\\drivers\\")
#define PATH_SLACK 60 /* room for the directory prefix (58 bytes) */

NTSTATUS ZwOpenAndReadFile(PUNICODE_STRING FileName, PUCHAR *Buffer)
{
    NTSTATUS Status;
    UNICODE_STRING Path;
    OBJECT_ATTRIBUTES Attributes;
    IO_STATUS_BLOCK IoStatus;
    FILE_STANDARD_INFORMATION Standard;
    LARGE_INTEGER Offset;
    HANDLE File = NULL;
    ULONG PathSize = (ULONG)FileName->MaximumLength + PATH_SLACK;

    if (PathSize > 0xFFFE) {
        PathSize = 0xFFFE; /* a counted string cannot describe more */
    }
    Path.Length = 0;
    Path.MaximumLength = (USHORT)PathSize;
    Path.Buffer = (PWSTR)ZANMalloc(PathSize, 0);
    if (Path.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* A name that does not fit would open a truncated path: treat it as absent. */
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&Path, DRIVERS_DIRECTORY)) ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(&Path, FileName))) {
        ZANFree(Path.Buffer, PathSize, 0);
        return STATUS_NO_SUCH_FILE;
    }

    InitializeObjectAttributes(&Attributes, &Path, OBJ_CASE_INSENSITIVE, NULL, NULL);
    /* Only a file: a directory, or anything else that is not one, is taken
     * as no file at all rather than read (or waited on). */
    Status = ZwCreateFile(&File, SYNCHRONIZE | FILE_READ_DATA, &Attributes, &IoStatus, NULL,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_ALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    ZANFree(Path.Buffer, PathSize, 0);
    if (Status == STATUS_ACCESS_DENIED) {
        /* There, but not for us: an administrator must hear of it, not
         * find the ports unconfigured as if the file were missing. */
        DbgPrint("ZwOpenAndReadFile : the file cannot be read (status 0x%x)\n", (unsigned)Status);
        return Status;
    }
    if (!NT_SUCCESS(Status)) {
        return STATUS_NO_SUCH_FILE;
    }

    Status = ZwQueryInformationFile(File, &IoStatus, &Standard, sizeof(Standard),
                                    FileStandardInformation);
    if (!NT_SUCCESS(Status)) {
        ZwClose(File);
        return Status;
    }

    ULONG Size = Standard.EndOfFile.LowPart;
    if (Size == 0) {
        ZwClose(File);
        return STATUS_UNSUCCESSFUL;
    }
    /* Size plus the NUL must fit a 32-bit allocation. */
    if (Standard.EndOfFile.HighPart != 0 || Size == 0xFFFFFFFF) {
        ZwClose(File);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PUCHAR Data = (PUCHAR)ZANMalloc(Size + 1, 0);
    if (Data == NULL) {
        ZwClose(File);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    Offset.QuadPart = 0;
    Status = ZwReadFile(File, NULL, NULL, NULL, &IoStatus, Data, Size, &Offset, NULL);
    if (!NT_SUCCESS(Status) || IoStatus.Information < Size) {
        ZANFree(Data, Size + 1, 0);
        ZwClose(File);
        return STATUS_UNSUCCESSFUL;
    }

    ZwClose(File);
    Data[Size] = 0;
    *Buffer = Data;
    return Status;
}
