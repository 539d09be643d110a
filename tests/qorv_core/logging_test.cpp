#include "qorv_core/logging.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/secret.hpp"

#include <optional>
#include <sstream>

namespace qorv_core {
namespace {

TEST(PercentFormat, PythonConversions) {
  struct Case {
    const char* format;
    std::vector<LogArg> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"plain %s 100%", {}, "plain %s 100%"},
      {"key %r ignored", {LogArg("it's")}, "key \"it's\" ignored"},
      {"%s|%r|%d|%.2f|%%", {LogArg("a"), LogArg(true), LogArg(7), LogArg(0.125)}, "a|True|7|0.12|%"},
      {"[%5s][%-4s]", {LogArg("ab"), LogArg("c")}, "[   ab][c   ]"},
      {"%r", {LogArg(Json{{"a", nullptr}})}, "{'a': None}"},
      {"%s", {LogArg(1.0)}, "1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.format, c.args), c.expected) << c.format;
  EXPECT_THROW(percent_format("%s %s", {LogArg("x")}), TypeError);
  EXPECT_THROW(percent_format("%s", {LogArg("x"), LogArg("y")}), TypeError);
}

// The value sits in raw storage with hand-written copies and moves: every kind keeps its value
// when copied, moved and assigned over an argument of each other kind.
TEST(LogArg, KeepsItsValueThroughCopiesMovesAndAssignments) {
  const std::vector<LogArg> kinds = {LogArg(std::string(40, 'x')), LogArg(true), LogArg(7),
                                     LogArg(0.5), LogArg(Json{{"key", std::string(40, 'y')}})};
  for (const auto& original : kinds) {
    const std::string repr = original.repr();
    LogArg copy(original);
    const LogArg moved(std::move(copy));
    EXPECT_EQ(moved.repr(), repr);
    for (const auto& other : kinds) {
      LogArg assigned(other);
      assigned = original;
      EXPECT_EQ(assigned.repr(), repr);
      LogArg move_assigned(other);
      move_assigned = LogArg(original);
      EXPECT_EQ(move_assigned.str(), original.str());
    }
  }
}

TEST(Logger, CaptureRecordsNameLevelAndText) {
  LogCapture capture;
  auto log = LoggerManager().get_logger("qorv_inference.demo");
  log.info("built %s", "thing");
  log.warning("odd value %r", 3);
  log.debug("quiet");
  LoggerManager().get_logger("other").error("x");
  EXPECT_EQ(capture.texts("qorv_inference.demo", LogLevel::WARNING),
            std::vector<std::string>{"odd value 3"});
  ASSERT_EQ(capture.records("qorv_inference.demo").size(), 3u);
  EXPECT_EQ(capture.records().size(), 4u);
  EXPECT_EQ(log.name(), "qorv_inference.demo");
}

// A call nobody would see is dropped before formatting; a live capture sees every level.
TEST(Logger, RecordedByTheConsoleLevelOrAnyCapture) {
  auto log = LoggerManager().get_logger("levels");
  struct Case {
    LogLevel console;
    bool capturing;
    LogLevel level;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {LogLevel::WARNING, false, LogLevel::DEBUG, false},
      {LogLevel::WARNING, false, LogLevel::INFO, false},
      {LogLevel::WARNING, false, LogLevel::WARNING, true},
      {LogLevel::WARNING, false, LogLevel::ERROR, true},
      {LogLevel::DEBUG, false, LogLevel::DEBUG, true},
      {LogLevel::ERROR, true, LogLevel::DEBUG, true},
      {LogLevel::WARNING, true, LogLevel::INFO, true},
  };
  for (const auto& c : cases) {
    LoggerManager::set_level(c.console);
    std::optional<LogCapture> capture;
    if (c.capturing) capture.emplace();
    EXPECT_EQ(log.is_recorded(c.level), c.recorded)
        << to_string(c.console) << " " << c.capturing << " " << to_string(c.level);
    if (capture) {
      log.debug("%s %r", "quiet", Json{{"k", 1}});
      log.info("said");
      EXPECT_EQ(capture->texts("levels", LogLevel::DEBUG),
                std::vector<std::string>{"quiet {'k': 1}"});
      EXPECT_EQ(capture->texts("levels", LogLevel::INFO), std::vector<std::string>{"said"});
    }
  }
  LoggerManager::set_level(LogLevel::WARNING);
  {
    LogCapture first;
    {
      LogCapture second;
    }
    // One capture gone, the other still sees what the console does not.
    log.debug("still seen");
    EXPECT_EQ(first.texts("levels", LogLevel::DEBUG), std::vector<std::string>{"still seen"});
  }
  EXPECT_FALSE(log.is_recorded(LogLevel::INFO));
}

TEST(Logger, NeverThrowsOnBadFormatAndAppendsCurrentError) {
  LogCapture capture;
  auto log = LoggerManager().get_logger("t");
  EXPECT_NO_THROW(log.warning("%d", "not a number"));
  try {
    throw ValueError("boom");
  } catch (...) {
    log.exception("failed %s", "op");
  }
  auto records = capture.records("t");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].text.find("log format error"), std::string::npos);
  EXPECT_EQ(records[1].text, "failed op\nValueError: boom");
}

TEST(Secret, MaskedInEveryForm) {
  Secret s("sk-123");
  EXPECT_EQ(Json(s).dump(), "\"**********\"");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "**********");
  EXPECT_EQ(s.str(), "**********");
  EXPECT_EQ(s.reveal(), "sk-123");
  EXPECT_EQ(Json("k").get<Secret>().reveal(), "k");
}

}  // namespace
}  // namespace qorv_core
