// tarnd: the tarn driver as a running service.
#include <iostream>

#include "adapter_registry.h"
#include "service.h"
#include "service_options.h"

int main(int argc, char **argv)
{
    tarnd::ServiceOptions options;
    tarnd::ParseOutcome parsed = tarnd::ParseServiceOptions(argc, argv, options);
    if (!parsed.run) return parsed.exit_code;
    if (!options.interfaces.empty() && !tarnd::kHaveLinuxBackend) {
        std::cerr << "tarnd: real interfaces are not supported in this build\n";
        return 2;
    }
    std::string registry_error;
    if (!tarnd::WriteAdaptersToRegistry(options, registry_error)) {
        std::cerr << "tarnd: adapters not entered in the registry: " << registry_error << "\n";
    }
    return tarnd::RunService(options);
}
