// SPDX-License-Identifier: Apache-2.0
// An LACP port whose cable is down when it is configured says nothing on
// that cable: neither at registration from the file nor by a control
// request; and once the link comes up it runs LACP as usual.  An LACPDU
// deferred by the rate limit is not sent once the cable went down.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "lacp.h"
#include "sim_invariants.h"
#include "sim_world.h"

namespace simcheck {
namespace {

std::string Names(const std::vector<Violation> &found)
{
    std::string text;
    for (const Violation &v : found) text += v.invariant + " (" + v.detail + ") ";
    return text.empty() ? "nothing" : text;
}

class DownLinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(DownLinkTest, NoLacpduOnACableThatIsDown)
{
    const bool from_file = GetParam();
    SystemPlan plan;
    plan.ports = {3};
    plan.down_at_start = {3};
    PORT_CONFIG line{};
    line.portnumber = 3;
    line.lacpEnabled = 1;
    line.aggregationEnabled = 1;
    line.Key = 7;
    line.LACPActivity = 1;
    line.AggregatorPort = 1;
    line.AggregatorIdentifier = 3;
    if (from_file) plan.file = {line};
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tarn-down-link-" + std::to_string(::getpid()));
    {
        World world(plan, root.string());
        world.Start();
        Step step;
        step.kind = StepKind::Register;
        step.port = 3;
        world.Apply(step);
        if (!from_file) {
            step.kind = StepKind::Set;
            step.mode = 3;
            step.master = 1;
            step.aggregator = 3;
            step.key = 7;
            step.active = 1;
            world.Apply(step);
        }
        ASSERT_NE(LACPPortp[3], nullptr);
        EXPECT_EQ(LACPPortp[3]->PortEnabled, 0);
        EXPECT_EQ(Names(world.Check()), "nothing");

        step = Step{};
        step.kind = StepKind::Advance;
        step.hundred_ns = 35 * 10000000ull;
        world.Apply(step);
        EXPECT_EQ(Names(world.Check()), "nothing");

        step = Step{};
        step.kind = StepKind::Link;
        step.port = 3;
        step.up = true;
        world.Apply(step);
        EXPECT_EQ(LACPPortp[3]->PortEnabled, 1);
        EXPECT_NE(LACPPortp[3]->hPeriodicTimer, nullptr) << "LACP runs once the link is up";
        EXPECT_EQ(Names(world.Finish()), "nothing");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// A member of an LACP aggregation made an individual port says so to the
// partner and starts again: more LACPDUs than three a second, the last on the
// deferral timer.  The cable goes down before that fires.
TEST(DeferredLacpduTest, NotSentOnACableThatWentDown)
{
    SystemPlan plan;
    plan.ports = {5};
    PORT_CONFIG line{};
    line.portnumber = 5;
    line.lacpEnabled = 1;
    line.aggregationEnabled = 1;
    line.Key = 1;
    line.LACPTimeout = 1;
    line.AggregatorIdentifier = 6;  // its master, port 6, never registers
    plan.file = {line};
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tarn-deferred-" + std::to_string(::getpid()));
    {
        World world(plan, root.string());
        world.Start();
        Step step;
        step.kind = StepKind::Register;
        step.port = 5;
        world.Apply(step);
        step = Step{};
        step.kind = StepKind::Set;
        step.port = 5;
        step.mode = 2;
        step.master = 1;
        step.aggregator = 5;
        step.key = 7;
        step.short_timeout = 1;
        world.Apply(step);
        ASSERT_NE(LACPPortp[5], nullptr);
        ASSERT_NE(LACPPortp[5]->hTransmitTimer, nullptr) << "an LACPDU is deferred";
        EXPECT_EQ(Names(world.Check()), "nothing");

        step = Step{};
        step.kind = StepKind::Link;
        step.port = 5;
        step.up = false;
        world.Apply(step);
        step = Step{};
        step.kind = StepKind::Advance;
        step.hundred_ns = 2 * 10000000ull;
        world.Apply(step);
        EXPECT_EQ(Names(world.Check()), "nothing");

        step = Step{};
        step.kind = StepKind::Link;
        step.port = 5;
        step.up = true;
        world.Apply(step);
        step = Step{};
        step.kind = StepKind::Advance;
        step.hundred_ns = 2 * 10000000ull;
        world.Apply(step);
        EXPECT_NE(LACPPortp[5]->hPeriodicTimer, nullptr) << "LACP runs again once the link is up";
        EXPECT_EQ(Names(world.Finish()), "nothing");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

INSTANTIATE_TEST_SUITE_P(Configured, DownLinkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FromTheFile" : "ByRequest";
                         });

}  // namespace
}  // namespace simcheck
