// tarnd: the tarn driver as a running service.
#include "service.h"
#include "service_options.h"

int main(int argc, char **argv)
{
    tarnd::ServiceOptions options;
    tarnd::ParseOutcome parsed = tarnd::ParseServiceOptions(argc, argv, options, tarnd::kHaveLinuxBackend);
    if (!parsed.run) return parsed.exit_code;
    return tarnd::RunService(options);
}
