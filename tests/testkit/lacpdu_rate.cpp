// SPDX-License-Identifier: Apache-2.0
#include "lacpdu_rate.h"

#include <gtest/gtest.h>

#include "sim_lacpdu_rate.h"

namespace testkit {

void WatchLacpduRate()
{
    adaptersim::WatchLacpduRate([](const std::string &violation) { ADD_FAILURE() << violation; });
}

}  // namespace testkit
