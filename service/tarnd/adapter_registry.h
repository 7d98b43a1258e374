// SPDX-License-Identifier: Apache-2.0
// adapter_registry.h - tarnd's adapters entered in the registry of the
// system root, as the adapter driver's installation would enter them, so
// that the applet finds the ports the driver numbers.
#pragma once

#include <string>

#include "service_options.h"

namespace tarnd {

// Writes the --sim and --interfaces adapters, in that order, into
// ROOT/system32/config/registry.reg in the layout of the version the
// registry names.  false with a one-line reason when the registry cannot be
// written; the service runs all the same.
bool WriteAdaptersToRegistry(const ServiceOptions &options, std::string &error);

}  // namespace tarnd
