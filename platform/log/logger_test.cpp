/*
 * Checks the lines the loggers produce and the entries they drop. Most cases build a Captured,
 * which fixes the clock and the time zone and collects lines in memory, so that whole lines can be
 * compared. The last two stand apart: one covers loggers that discard, the other runs threads
 * against a callback with its own lock.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

namespace velmora::log {
namespace {

using namespace std::chrono;

// The sink's callback holds a pointer to this object, so a Captured must stay where it was built:
// the logger of a copy would append to the first one's lines. There is no lock, so use it from one
// thread.
struct Captured {
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger;
  Captured() {
    // Entries carry local time, and UTC makes the offset print as Z. The setting is process-wide
    // and stays after the test.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z. The extra 900 ms must neither
    // show in the stamp nor round it up to 21.
    auto sink = new_console_sink([this](std::string_view l) { lines.emplace_back(l); },
                                 [] { return sys_seconds(seconds(1700000000)) + milliseconds(900); });
    logger = new_logr_logger({.sink = sink});
  }
};

TEST(ConsoleLogger, LineFormat) {
  Captured c;
  c.logger->info("vpkg saved", {{"path", "/tmp/x.vpkg"}});
  c.logger->debug("no pairs");
  c.logger->info("kinds", {{"n", 3}, {"ok", true}, {"f", 1.5}, {"obj", json::Object{{"b", 1}, {"a", "<"}}}});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "2023-11-14T22:13:20Z\tINFO\tvpkg saved\t{\"path\": \"/tmp/x.vpkg\"}\n");
  EXPECT_EQ(c.lines[1], "2023-11-14T22:13:20Z\tDEBUG\tno pairs\n");
  // Members keep the order given, so b stays before a. Only the outermost object has spaces after
  // its separators.
  EXPECT_EQ(c.lines[2],
            "2023-11-14T22:13:20Z\tINFO\tkinds\t{\"n\": 3, \"ok\": true, \"f\": 1.5, "
            "\"obj\": {\"b\":1,\"a\":\"\\u003c\"}}\n");
}

TEST(ConsoleLogger, WithValuesComeFirstAndLeaveTheParentAlone) {
  Captured c;
  auto outer = c.logger->with_values({{"a", 1}});
  auto inner = outer->with_values({{"b", 2}});
  // The innermost logger writes first, so a with_values that changed its parent would show up in
  // the two later lines.
  inner->info("m", {{"c", 3}});
  outer->info("m");
  c.logger->info("m");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "2023-11-14T22:13:20Z\tINFO\tm\t{\"a\": 1, \"b\": 2, \"c\": 3}\n");
  EXPECT_EQ(c.lines[1], "2023-11-14T22:13:20Z\tINFO\tm\t{\"a\": 1}\n");
  EXPECT_EQ(c.lines[2], "2023-11-14T22:13:20Z\tINFO\tm\n");
}

TEST(ConsoleLogger, SecretsAndCredentialsAreRedacted) {
  Captured c;
  json::Object secret{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"data", json::Object{{"password", "aHVudGVyMg=="}}},
                      {"stringData", json::Object{{"token", "t0p"}}}};
  json::Object config{{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                      {"data", json::Object{{"k", "visible"}}}};
  // The Secret goes in directly and inside an array, to cover the recursive walk; the ConfigMap
  // has the same shape but must keep its data.
  c.logger->info("objs", {{"s", secret}, {"list", json::Array{secret}}, {"cm", config},
                          credential("token", "hunter2")});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& l = c.lines[0];
  EXPECT_EQ(l.find("aHVudGVyMg=="), std::string::npos);
  EXPECT_EQ(l.find("t0p"), std::string::npos);
  EXPECT_EQ(l.find("hunter2"), std::string::npos);
  EXPECT_EQ(l,
            "2023-11-14T22:13:20Z\tINFO\tobjs\t{\"s\": "
            "{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"data\":{\"password\":\"[REDACTED]\"},"
            "\"stringData\":{\"token\":\"[REDACTED]\"}}, \"list\": "
            "[{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"data\":{\"password\":\"[REDACTED]\"},"
            "\"stringData\":{\"token\":\"[REDACTED]\"}}], \"cm\": "
            "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"data\":{\"k\":\"visible\"}}, "
            "\"token\": \"[REDACTED]\"}\n");
}

TEST(ConsoleLogger, DurationsAndErrorsAsText) {
  Captured c;
  // This is log::duration: it hides the std::chrono template, whose name the using directive makes
  // visible only at global scope.
  c.logger->info("waited", {{"for", duration(seconds(90))}, {"error", "boom: bad"}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], "2023-11-14T22:13:20Z\tINFO\twaited\t{\"for\": \"1m30s\", \"error\": \"boom: bad\"}\n");
}

TEST(Loggers, NopAndSinklessDiscardEverything) {
  auto nop = new_nop_logger();
  nop->info("x", {{"a", 1}});
  EXPECT_NE(nop->with_values({{"a", 1}}), nullptr);
  EXPECT_FALSE(nop->enabled());
  EXPECT_FALSE(nop->with_values({{"a", 1}})->enabled());
  auto sinkless = new_logr_logger({});
  sinkless->debug("x");
  sinkless->with_values({{"a", 1}})->info("y");
  EXPECT_FALSE(sinkless->enabled());
  // A callback that ignores its input still counts as enabled, since the answer depends on the
  // sink pointer alone.
  EXPECT_TRUE(new_logr_logger({.sink = new_console_sink([](std::string_view) {})})
                  ->with_values({{"a", 1}})
                  ->enabled());
}

TEST(ConsoleLogger, ConcurrentCallsKeepLinesWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto logger = new_logr_logger({.sink = new_console_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  })});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger->info("tick", {{"t", t}});
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 100 entries each. Each entry has a pair, so a whole line ends with the closing
  // brace and a newline.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with("}\n"));
}

}  // namespace
}  // namespace velmora::log
