// SPDX-License-Identifier: Apache-2.0
// all_at_once.h - starting host threads together, for tests of what the
// driver does when many callers arrive at the same moment.
#pragma once

#include <functional>
#include <vector>

namespace testkit {

// Runs each action on a thread of its own, all released together, and
// returns when every one has finished.
void AllAtOnce(const std::vector<std::function<void()>> &actions);

}  // namespace testkit
