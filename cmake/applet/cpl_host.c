/* SPDX-License-Identifier: Apache-2.0 */
/* cpl_host.c - a small Control Panel for tests under Wine: loads a .cpl,
 * sends CPL_INIT, CPL_GETCOUNT and CPL_NEWINQUIRE for applet 0, prints the
 * name and description on two lines, sends CPL_EXIT. */
#include <windows.h>
#include <cpl.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    HMODULE module;
    APPLET_PROC applet;
    NEWCPLINFOA info;

    if (argc != 2) {
        fprintf(stderr, "usage: cpl_host MODULE.cpl\n");
        return 2;
    }
    printf("cpl_host: started\n");
    module = LoadLibraryA(argv[1]);
    if (module == NULL) {
        fprintf(stderr, "cpl_host: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    applet = (APPLET_PROC)(void *)GetProcAddress(module, "CPlApplet");
    if (applet == NULL) {
        fprintf(stderr, "cpl_host: no CPlApplet\n");
        return 1;
    }
    if (applet(NULL, CPL_INIT, 0, 0) == 0) {
        fprintf(stderr, "cpl_host: CPL_INIT refused\n");
        return 1;
    }
    printf("count %ld\n", (long)applet(NULL, CPL_GETCOUNT, 0, 0));
    ZeroMemory(&info, sizeof info);
    applet(NULL, CPL_NEWINQUIRE, 0, (LPARAM)&info);
    printf("size %lu\n", (unsigned long)info.dwSize);
    printf("icon %s\n", info.hIcon != NULL ? "yes" : "no");
    printf("name %s\n", info.szName);
    printf("info %s\n", info.szInfo);
    applet(NULL, CPL_EXIT, 0, 0);
    FreeLibrary(module);
    return 0;
}
