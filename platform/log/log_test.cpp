/*
 * Pins down the logger's exact output: level names, the text form byte for byte, entries that copy
 * rather than change, and the reports of its own failures. Tests that log build their own Logger
 * and swap in a capturing output, so they leave the standard logger alone, which the last test
 * depends on. Printed times follow the local zone, so tests that compare them set one first.
 */
#include "platform/log/log.h"

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform::log {
namespace {

using testsupport::CaptureWriter;
using testsupport::ScopedTZ;

Time at(int y, int mo, int d, int h, int mi, int s, int ns) {
  return FromUtcCivil(y, mo, d, h, mi, s, ns).value();
}

TEST(Level, NamesAndParsing) {
  EXPECT_EQ(*LevelName(Level::Panic), "panic");
  EXPECT_EQ(*LevelName(Level::Warning), "warning");
  EXPECT_EQ(*LevelName(Level::Trace), "trace");
  // Trace is 6, so 7 is the first number without a name.
  EXPECT_FALSE(LevelName(static_cast<Level>(7)).ok());

  struct Case {
    const char* text;
    Level want;
  };
  for (Case c :
       {Case{"panic", Level::Panic}, Case{"FATAL", Level::Fatal}, Case{"Error", Level::Error},
        Case{"warn", Level::Warning}, Case{"Warn", Level::Warning}, Case{"WARNING", Level::Warning},
        Case{"info", Level::Info}, Case{"DEBUG", Level::Debug}, Case{"trace", Level::Trace}}) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Matching is on the whole text: the leading space is not trimmed, and a longer word that starts
  // with a level name does not pass.
  for (const char* bad : {"verbose", "", " info", "warnings"}) {
    EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "not a valid level: \"verbose\"");
}

TEST(TextFormatter, WritesKeyValuePairsWithSortedFieldsAndQuotedTime) {
  // POSIX zone strings count hours west of Greenwich, so -8 means eight hours ahead of UTC:
  // 06:07:09 UTC prints as 14:07:09+08:00, its fraction dropped.
  ScopedTZ tz("<+08>-8");
  Logger logger;
  Entry e = Entry(logger)
                .WithTime(at(2024, 3, 5, 6, 7, 9, 123'000'000))
                .WithField("zeta", "plain")
                .WithField("alpha", "two words");
  e.SetLevel(Level::Error).SetMessage("dravlik: failed > x.lock: locked");
  TextFormatter f;
  // No buffer was handed over, so the record goes into e's own, and the returned view is good only
  // while e lives and its buffer is unchanged.
  auto got = f.Format(e);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "time=\"2024-03-05T14:07:09+08:00\" level=error "
            "msg=\"dravlik: failed > x.lock: locked\" alpha=\"two words\" zeta=plain\n");
}

TEST(TextFormatter, QuotingRuleAndEmptyMessage) {
  ScopedTZ tz("UTC0");
  struct Case {
    std::string value;
    std::string printed;
  };
  // The bytes c2 b5 are UTF-8 for a micro sign: they force quotes but are not escaped. An empty
  // value has no character to force quotes and prints as a bare k=, and with no message set the
  // msg key is left out.
  for (const Case& c :
       {Case{"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"}, Case{"a b", "\"a b\""},
        Case{"a=b", "\"a=b\""}, Case{"tab\there", "\"tab\\there\""},
        Case{"quote\"", "\"quote\\\"\""}, Case{"\xc2\xb5", "\"\xc2\xb5\""}, Case{"", ""}}) {
    Logger logger;
    Entry e = Entry(logger).WithTime(at(2024, 1, 2, 3, 4, 5, 0)).WithField("k", c.value);
    e.SetLevel(Level::Info);
    TextFormatter f;
    EXPECT_EQ(*f.Format(e), "time=\"2024-01-02T03:04:05Z\" level=info k=" + c.printed + "\n")
        << c.value;
  }
}

TEST(Entry, WithFieldReturnsANewEntryAndReplacesSameKey) {
  Logger logger;
  Entry base = logger.WithField("id", "A0");
  Entry more = base.WithField("took", Duration(1'500'000'000));
  Entry replaced = more.WithFields({{"id", "B1"}});
  EXPECT_EQ(base.Data(), (Fields{{"id", "A0"}}));
  EXPECT_EQ(more.Data(), (Fields{{"id", "A0"}, {"took", "1.5s"}}));
  EXPECT_EQ(replaced.Data(), (Fields{{"id", "B1"}, {"took", "1.5s"}}));
}

// Counts how often it is printed, to show that a dropped record's message is never built.
struct Counted {
  // The formatter takes its argument by value, so the count is shared through a pointer.
  int* count;
};

}  // namespace
}  // namespace platform::log

// A specialization of fmt::formatter cannot be declared inside platform::log, and it has to be
// seen before its first use, so the namespaces are closed above and reopened below.
template <>
struct fmt::formatter<platform::log::Counted> : fmt::formatter<std::string_view> {
  auto format(platform::log::Counted c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace platform::log {
namespace {

TEST(Logger, RecordAboveTheLevelIsDroppedBeforeFormatting) {
  Logger logger;
  auto out = std::make_shared<CaptureWriter>();
  logger.SetOutput(out);
  int count = 0;
  // Info is 4 and Debug 5, so the check 4 >= 5 fails and the arguments are left unformatted; the
  // Entry on the next line asks the same logger.
  logger.Debugf("never {}", Counted{&count});
  logger.WithField("id", "A0").Debugf("never {}", Counted{&count});
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(out->Writes().empty());

  logger.SetLevel(Level::Debug);
  logger.Debugf("now {}", Counted{&count});
  EXPECT_EQ(count, 1);
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_NE(out->Writes()[0].find("level=debug msg=\"now counted\""), std::string::npos);
}

TEST(Logger, ReadsTheClockWhenTheTimeIsUnset) {
  ScopedTZ tz("UTC0");
  Logger logger;
  auto out = std::make_shared<CaptureWriter>();
  logger.SetOutput(out);
  Time before = Now();
  logger.Info("x");
  Time after = Now();
  ASSERT_EQ(out->Writes().size(), 1u);
  // The printed time is a time read during the call: the second before or after it.
  std::string printed = out->Writes()[0].substr(0, out->Writes()[0].find(" level="));
  EXPECT_TRUE(printed == "time=\"" + FormatRFC3339(InUtc(before)) + "\"" ||
              printed == "time=\"" + FormatRFC3339(InUtc(after)) + "\"")
      << printed;
}

// Fails every record, to show the logger's own report.
class FailingFormatter : public Formatter {
 public:
  Result<std::string_view> Format(Entry&) override { return Error::New("no bytes"); }
};

TEST(Logger, ReportsItsOwnFailuresOnTheErrorOutput) {
  Logger logger;
  auto out = std::make_shared<CaptureWriter>();
  auto errs = std::make_shared<CaptureWriter>();
  logger.SetOutput(out);
  logger.SetErrorOutput(errs);

  out->FailWith(Error::New("disk full"));
  logger.Info("lost");
  ASSERT_EQ(errs->Writes().size(), 1u);
  EXPECT_EQ(errs->Writes()[0], "Failed to write to log, disk full\n");

  // Clearing the output's failure leaves the formatter as the sole cause of the second report.
  out->FailWith(Error{});
  logger.SetFormatter(std::make_shared<FailingFormatter>());
  logger.Info("never formatted");
  ASSERT_EQ(errs->Writes().size(), 2u);
  EXPECT_EQ(errs->Writes()[1], "Failed to obtain reader, no bytes\n");
  EXPECT_TRUE(out->Writes().empty());
}

TEST(Logger, ConcurrentRecordsEachArriveInOneWrite) {
  Logger logger;
  auto out = std::make_shared<CaptureWriter>();
  logger.SetOutput(out);
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the other captures outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        logger.WithField("id", fmt::format("{}{}", t, i)).Info("r");
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out->Writes().size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& w : out->Writes()) {
    // With its first newline as its last byte, a write holds one whole record; 2000 such writes
    // for 2000 records show that none was merged or lost.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
    EXPECT_EQ(w.rfind("time=", 0), 0u) << w;
  }
}

TEST(Logger, StandardLoggerStartsAtInfo) { EXPECT_EQ(StandardLogger().GetLevel(), Level::Info); }

}  // namespace
}  // namespace platform::log
