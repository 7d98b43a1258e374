// SPDX-License-Identifier: Apache-2.0
// tarnd: the tarn driver as a running service.
#include <iostream>

#include "adapter_registry.h"
#include "service.h"
#include "service_options.h"

int main(int argc, char **argv)
{
    tarnd::ServiceOptions options;
    tarnd::ParseOutcome parsed = tarnd::ParseServiceOptions(argc, argv, options, tarnd::kHaveLinuxBackend);
    if (!parsed.run) return parsed.exit_code;
    std::string registry_error;
    if (!tarnd::WriteAdaptersToRegistry(options, registry_error)) {
        std::cerr << "tarnd: adapters not entered in the registry: " << registry_error << "\n";
    }
    return tarnd::RunService(options);
}
