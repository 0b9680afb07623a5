/*
 * Tests the bounded stores behind the engine: the activity log's size rule and its time prefix,
 * the traffic sample buffer's capacity and draining, and the engine's 32-bit byte totals together
 * with ClearStatistic.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "proxy/activity_log.h"
#include "proxy/engine.h"
#include "proxy/traffic_samples.h"

namespace varpo {
namespace {

// The log empties itself only when an Append finds more than 2000 lines: the 2001st line is still
// kept, and the next Append clears everything before adding itself. Each line is the tag, a space,
// then the text.
TEST(ActivityLogTest, EmptiedOnlyWhenItHoldsMoreThan2000Lines) {
  ActivityLog log;
  for (int i = 0; i < 2000; ++i) log.Append("t", "m");
  log.Append("t", "2001st");
  EXPECT_EQ(log.Lines().size(), 2001u);
  log.Append("t", "new");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "t new");
}

TEST(ActivityLogTest, EngineLinesStartWithTheLongTime) {
  Engine engine;
  engine.LogActivity("Start Secure HTTP Thread");
  auto lines = engine.ActivityLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The prefix is "HH:MM:SS" (8 characters) plus one space, so the line is 9 characters longer
  // than the message.
  ASSERT_EQ(line.size(), 9 + std::string("Start Secure HTTP Thread").size()) << line;
  for (size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(line[i])) << line;
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), " Start Secure HTTP Thread");
}

// The numbers fit three counted words per sample: kMaxSamples appends give 4095, and draining
// returns 4095 / 3 = 1365 samples, the last holding i = 1364. Once full, Append returns false and
// changes nothing.
TEST(TrafficSamplesTest, FullBufferDropsNewSamples) {
  TrafficSamples samples;
  for (size_t i = 0; i < TrafficSamples::kMaxSamples; ++i)
    ASSERT_TRUE(samples.Append(SampleKind::kRelayDecoded, static_cast<uint32_t>(i), 7));
  EXPECT_EQ(samples.SampleCount(), 4095u);
  EXPECT_FALSE(samples.Append(SampleKind::kHttpDecoded, 1, 2));
  EXPECT_EQ(samples.SampleCount(), 4095u);
  auto drained = samples.Drain();
  ASSERT_EQ(drained.size(), 1365u);
  EXPECT_EQ(drained.back().a, 1364u);
  EXPECT_EQ(samples.SampleCount(), 0u);
}

// A tunnel failure writes only its kind word, 0; draining after the first sample does not wipe
// that slot, so a and b still hold 10 and 4.
TEST(TrafficSamplesTest, TunnelFailureWritesOnlyItsKindWord) {
  TrafficSamples samples;
  samples.Append(SampleKind::kRelayCompressed, 10, 4);
  samples.Drain();
  samples.Append(SampleKind::kTunnelFailed, 99, 99);
  auto drained = samples.Drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].a, 10u);  // left from the earlier sample
  EXPECT_EQ(drained[0].b, 4u);
  EXPECT_EQ(drained[0].kind, 0u);
}

TEST(EngineStateTest, TotalsWrapAndClearStatisticEmptiesEverything) {
  Engine engine;
  // 0xFFFFFFF0 + 0x20 = 0x100000010, which wraps to 0x10 in 32 bits, while 5 + 1 gives 6 without
  // wrapping.
  engine.SetTotals(0xFFFFFFF0u, 5);
  engine.AddTotals(0x20, 1);
  EXPECT_EQ(engine.TotalOriginal(), 0x10u);
  EXPECT_EQ(engine.TotalOptimised(), 6u);
  engine.UpdateStats(ServiceKind::kPop3, [](ServiceStats& s) { s.TotalBytes = 5; });
  engine.LogActivity("x");
  // ClearStatistic empties the totals, the activity log and the per-service stats together.
  engine.ClearStatistic();
  EXPECT_EQ(engine.TotalOriginal(), 0u);
  EXPECT_TRUE(engine.ActivityLines().empty());
  EXPECT_EQ(engine.Stats()[ServiceKind::kPop3], ServiceStats{});
  EXPECT_TRUE(engine.ServicesStopped());  // stopped until the service start clears it
}

}  // namespace
}  // namespace varpo
