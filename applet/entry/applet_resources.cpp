// SPDX-License-Identifier: Apache-2.0
// applet_resources.cpp - the module's icon and strings on this machine: the
// table the stand-in's LoadIconA and LoadStringA read (QelZan.rc on Windows).
#include "resource.h"
#include "win32standin_host.h"

namespace {

// The icon file of icon 139, generated from the same picture as the
// resource script's (applet_icon.h, written at build time).
#include "applet_icon.h"

const win32host::ResourceString kStrings[] = {
    {IDS_APPLET_NAME, "Link Aggregation"},
    {IDS_APPLET_INFO, "Configures Link Aggregation Settings"},
};
const win32host::ResourceIcon kIcons[] = {
    {IDI_APPLET, kAppletIcon, sizeof kAppletIcon},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const win32host::ResourceTable Win32StandinResources = {
    kStrings, sizeof kStrings / sizeof kStrings[0], kIcons, sizeof kIcons / sizeof kIcons[0]};
