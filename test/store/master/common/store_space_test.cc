// What the master makes of a store that refuses writes for lack of room: one
// error line a minute with the cure, a line for "status" and /health while it
// lasts, the cause after a failed start-up's text.
#include "store/master/common/store_space.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/coordinator/error.h"
#include "common/logger.h"
#include "log_test_support.h"

namespace dovex::orvo::store {
namespace {

using common::coordinator::Error;
using std::chrono::seconds;

constexpr char kNoSpace[] = "etcdserver: mvcc: database space exceeded";
constexpr char kLogged[] = "the store refuses writes for lack of room";

int Lines(testing::LogCapture& capture, const std::string& text, int severity) {
  int lines = 0;
  for (const auto& record : capture.Records()) {
    if (record.severity == severity && record.message.find(text) != std::string::npos) ++lines;
  }
  return lines;
}

TEST(StoreSpaceTest, AShortageIsLoggedOnceAMinuteAndShownUntilAWriteSucceeds) {
  testing::LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::info);
  StoreSpace::Clock::time_point now = StoreSpace::Clock::time_point() + std::chrono::hours(1);
  StoreSpace space([&now] { return now; });
  const Error refused(8, kNoSpace);  // RESOURCE_EXHAUSTED

  // Other failures neither begin nor end a shortage.
  space.Note(Error(14, "failed to connect to all addresses"));
  space.Note(Error());
  EXPECT_EQ(space.Shortage(), "");
  EXPECT_EQ(space.WithCause("Initiate quarnel election failed."), "Initiate quarnel election failed.");

  space.Note(refused);
  const std::string shortage = space.Shortage();
  EXPECT_NE(shortage.find(kNoSpace), std::string::npos) << shortage;
  EXPECT_NE(shortage.find(StoreSpace::kCure), std::string::npos) << shortage;
  EXPECT_EQ(space.WithCause("Initiate quarnel election failed."),
            "Initiate quarnel election failed. Cause: " + shortage);
  EXPECT_EQ(Lines(capture, kLogged, int(logger::error)), 1);

  // Retries every second: no more lines until a minute has passed.
  for (int i = 0; i < 59; ++i) {
    now += seconds(1);
    space.Note(refused);
    space.Note(Error(14, "failed to connect to all addresses"));
  }
  EXPECT_EQ(Lines(capture, kLogged, int(logger::error)), 1);
  EXPECT_NE(space.Shortage().find("for 59 s"), std::string::npos) << space.Shortage();
  now += seconds(1);
  space.Note(refused);
  EXPECT_EQ(Lines(capture, kLogged, int(logger::error)), 2);
  EXPECT_NE(capture.LastFrom(kLogged).find("61 write(s) refused so far"), std::string::npos)
      << capture.LastFrom(kLogged);

  // A write that lands ends it.
  space.Note(Error());
  EXPECT_EQ(space.Shortage(), "");
  EXPECT_EQ(Lines(capture, "the store takes writes again, after refusing 61", int(logger::info)), 1);

  // A shortage that comes back within the minute is shown at once, logged
  // when the minute is over.
  now += seconds(10);
  space.Note(refused);
  EXPECT_NE(space.Shortage(), "");
  EXPECT_EQ(Lines(capture, kLogged, int(logger::error)), 2);
  now += seconds(50);
  space.Note(refused);
  EXPECT_EQ(Lines(capture, kLogged, int(logger::error)), 3);
}

}  // namespace
}  // namespace dovex::orvo::store
