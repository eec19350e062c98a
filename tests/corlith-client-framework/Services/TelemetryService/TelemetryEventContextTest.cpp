/*
 * Exercises the telemetry event context as a holder of facts about one event, and the conversion
 * between metric categories and their text. The context tests each build their own object, so no
 * state passes between them. They look at the values a new context starts with, then write through
 * setters and read back through getters. The category test needs no context, as it calls static
 * conversions in both directions.
 */
#include "Services/TelemetryService/TelemetryEventContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Core/TimeUtils.h"
#include "Services/TelemetryService/ITelemetryModel.h"
#include "Services/TelemetryService/TelemetryEventNode.h"

using model::ITelemetryModel;
using model::TelemetryEventContext;
using model::TelemetryMetricCategory;

namespace {

TEST(TelemetryEventContextTest, StartsEmptyAndTimedFromNow) {
    // The clock is read on both sides of the construction, so the start time can be checked as a
    // range; an exact comparison would fail whenever the clock ticked in between.
    const int64_t before = TimeUtils::getNowUTC();
    TelemetryEventContext context;
    const int64_t after = TimeUtils::getNowUTC();
    EXPECT_FALSE(context.getNode());
    EXPECT_EQ(context.getEventName(), "");
    EXPECT_FALSE(context.isSubmittable());
    EXPECT_TRUE(context.isPersist());
    EXPECT_FALSE(context.isUrgent());
    EXPECT_EQ(context.getCategory(), TelemetryMetricCategory::None);
    EXPECT_GE(context.getStartTime(), before);
    EXPECT_LE(context.getStartTime(), after);
    EXPECT_EQ(context.getEndTime(), 0);

    // Total time is end minus start: 1750 - 1000 = 750.
    context.setStartTime(1000);
    context.setEndTime(1750);
    EXPECT_EQ(context.getTotalTime(), 750);
}

TEST(TelemetryEventContextTest, BaselineValuesByKey) {
    TelemetryEventContext context;
    const char* keys[] = {"memory_private_bytes", "memory_private_at_start_time", "memory_private_bytes_delta",
                          "process_count",        "process_uptime_msec",          "queued_tasks"};
    EXPECT_EQ(context.getBaselineValue("queued_tasks"), 0u);
    // Each key gets its own value, 1 to 6 in array order, so two keys sharing one slot would show
    // up in the read loop.
    uint64_t value = 1;
    for (const char* key : keys) context.setBaselineValue(key, value++);
    value = 1;
    for (const char* key : keys) EXPECT_EQ(context.getBaselineValue(key), value++) << key;
    // Any other key, a different case included, is ignored and reads 0.
    context.setBaselineValue("Queued_Tasks", 99);
    context.setBaselineValue("cpu", 99);
    // Still the 6 written by the loop for the last key, not the 99 sent under the other spelling.
    EXPECT_EQ(context.getBaselineValue("queued_tasks"), 6u);
    EXPECT_EQ(context.getBaselineValue("cpu"), 0u);
}

TEST(TelemetryEventContextTest, SessionFactsAndFlags) {
    TelemetryEventContext context;
    auto node = std::make_shared<model::TelemetryEventNode>();
    context.setNode(node);
    context.setEventName("networkUpdatesMetric");
    context.setSessionId("session");
    context.setAppLifecycleState("foreground");
    context.setClientTimestamp("2024-03-05T10:15:00.007Z");
    context.setClientVersion("1.2.3");
    context.setUsersChannel("gold");
    context.setIsGuestUser("false");
    context.setSerialisedEvent("{}");
    // The three flags are set to the opposite of their starting values, so a setter that did
    // nothing would be noticed.
    context.setSubmittable(true);
    context.setUrgent(true);
    context.setPersist(false);
    context.setCategory(TelemetryMetricCategory::CallDiagnostics);

    EXPECT_EQ(context.getNode(), node);
    EXPECT_EQ(context.getEventName(), "networkUpdatesMetric");
    EXPECT_EQ(context.getSessionId(), "session");
    EXPECT_EQ(context.getAppLifecycleState(), "foreground");
    EXPECT_EQ(context.getClientTimestamp(), "2024-03-05T10:15:00.007Z");
    EXPECT_EQ(context.getClientVersion(), "1.2.3");
    EXPECT_EQ(context.getUsersChannel(), "gold");
    EXPECT_EQ(context.isGuestUser(), "false");
    EXPECT_EQ(context.getSerialisedEvent(), "{}");
    EXPECT_TRUE(context.isSubmittable());
    EXPECT_TRUE(context.isUrgent());
    EXPECT_FALSE(context.isPersist());
    EXPECT_EQ(context.getCategory(), TelemetryMetricCategory::CallDiagnostics);
    // Nothing above sets the CPU readings, so both are still absent.
    EXPECT_FALSE(context.getProcessCpuAtStartTime());
    EXPECT_FALSE(context.getHostCpuAtStartTime());
}

TEST(TelemetryMetricCategoryTest, TextsBothWays) {
    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {{0, "NONE"},        {1, "BUSINESS"},        {2, "BEHAVIOURAL"},
                          {3, "OPERATIONAL"}, {4, "CALLDIAGNOSTICS"}, {5, "CALLSENSITIVEINFO"}};
    for (const Case& c : cases) {
        // Casting from the number ties each text to a numeric value, so reordering the enumerators
        // breaks this test.
        const auto category = static_cast<TelemetryMetricCategory>(c.value);
        EXPECT_EQ(ITelemetryModel::toString(category), c.text);
        EXPECT_EQ(ITelemetryModel::fromString(c.text), category) << c.text;
    }
    // Numbers beyond either end of the table fall back to the text of None.
    EXPECT_EQ(ITelemetryModel::toString(static_cast<TelemetryMetricCategory>(7)), "NONE");
    EXPECT_EQ(ITelemetryModel::toString(static_cast<TelemetryMetricCategory>(-1)), "NONE");
    // Matching is exact: lower case, mixed case, empty text and a trailing space all give None.
    for (const char* text : {"business", "Business", "", "OPERATIONAL "}) {
        EXPECT_EQ(ITelemetryModel::fromString(text), TelemetryMetricCategory::None) << text;
    }
}

}  // namespace
