// SPDX-License-Identifier: Apache-2.0
#include "all_at_once.h"

#include <atomic>
#include <thread>

namespace testkit {

void AllAtOnce(const std::vector<std::function<void()>> &actions)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto &action : actions) {
        threads.emplace_back([&go, action] {
            while (!go.load()) std::this_thread::yield();
            action();
        });
    }
    go = true;
    for (auto &thread : threads) thread.join();
}

}  // namespace testkit
