#include "common/log_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/program_config_file.h"
#include "log_test_support.h"
#include "occurrences.h"
#include "orvo_log.h"
#include "temp_path.h"

namespace dovex::orvo {
namespace {

namespace fs = std::filesystem;
using testing::Occurrences;
using testing::ReadFile;
using testing::TempDir;

// The message of the std::runtime_error `f` throws; "" when it throws none.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ParamCastToIntTest, AcceptsOnlyPlainUnsignedDecimalsThatFit) {
  EXPECT_EQ(param_cast_to_int<uint32_t>("K", "0"), 0u);
  EXPECT_EQ(param_cast_to_int<uint32_t>("K", "4294967295"), 4294967295u);
  EXPECT_EQ(param_cast_to_int<uint64_t>("K", "18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(param_cast_to_int<uint64_t>("K", "007"), 7u);
  for (const char* bad : {"", "12k", "-1", "+1", " 1", "1 ", "0x10", "1.5", "4294967296"}) {
    EXPECT_EQ(ErrorOf([&] { param_cast_to_int<uint32_t>("RotationSize", bad); }),
              std::string("invalid value ofRotationSize:") + bad);
  }
  EXPECT_NE(ErrorOf([] { param_cast_to_int<uint64_t>("MaxSize", "18446744073709551616"); }), "");
}

TEST(ParseRotationTimeTest, WeekdayAndTimeOfDay) {
  struct Case {
    const char* value;
    int weekday, hour, minute, second;
  };
  const Case cases[] = {
      {"Sunday 03:00:00", 0, 3, 0, 0}, {"Sun 03:00:00", 0, 3, 0, 0},
      {"Fri\t23:59:59", 5, 23, 59, 59}, {"Saturday  12:30:05", 6, 12, 30, 5},
      {"03:00:00", 1, 3, 0, 0},         {"15 03:00:00", 1, 3, 0, 0},
      {"7 00:00:00", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const RotationTime t = ParseRotationTime("RotationTimePoint", c.value);
    EXPECT_EQ(t.weekday, c.weekday) << c.value;
    EXPECT_EQ(t.hour, c.hour) << c.value;
    EXPECT_EQ(t.minute, c.minute) << c.value;
    EXPECT_EQ(t.second, c.second) << c.value;
  }
  for (const char* bad : {"3:00:00", "Sunday 03:00", "sunday 03:00:00", "Sundays 03:00:00",
                          "123 03:00:00", "15x 03:00:00", " 03:00:00", "Sunday 03:00:00 ",
                          "03:00:000", "24:00:00", "03:60:00", "", "Sunday"}) {
    EXPECT_EQ(ErrorOf([&] { ParseRotationTime("RotationTimePoint", bad); }),
              std::string("invalid value ofRotationTimePoint:") + bad);
  }
}

TEST(ParseFilterThresholdTest, OnlyAThresholdOnTheSeverityIsTaken) {
  const std::pair<const char*, logger::severity_level> cases[] = {
      {"%Severity% >= info", logger::info},
      {"%Severity% > info", logger::warning},
      {"%Severity% > fatal", logger::fatal},
      {"%Severity% >= warn", logger::warning},
      {"%Severity%>=err", logger::error},
      {" %Severity%  >  trace ", logger::debug},
  };
  for (const auto& [filter, level] : cases) {
    EXPECT_EQ(ParseFilterThreshold(filter), level) << filter;
  }
  // Forms the master's threshold cannot honour, and names of no level.
  for (const char* bad : {"%Severity% <= info", "%Severity% < warning", "%Severity% = error",
                          "%Severity% != info", "%Channel% >= info",
                          "%Severity% >= info and %Nope% = 1", "%Severity% >= err and %Channel% = quarnel",
                          "trace", "%Severity% >= verbose", "%Severity% >=", "%Severity% >= Info",
                          "%Severity% >= \"info\"", ""}) {
    EXPECT_EQ(ErrorOf([&] { ParseFilterThreshold(bad); }),
              std::string("invalid value ofFilter:") + bad +
                  " (the master takes \"%Severity% >= <level>\" or \"%Severity% > <level>\", <level> "
                  "one of debug, err, error, fatal, info, trace, warn, warning)");
  }
}

// Logger::Initialize adds to the process-wide core: each test removes its
// sinks and restores the threshold and enabled state.
class LogSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    boost::log::core::get()->remove_all_sinks();
    Logger::SetCoreSeverityLvl(logger::trace);
    Logger::SetEnabled(true);
  }

  // Writes `core` (the lines of section "Core") to a settings file.
  std::string Settings(const std::string& core, const std::string& other_sections = "") {
    return dir_.WriteFile("orvo_log.conf", "# log settings\n" + other_sections + "[Core]\n" + core);
  }
  std::string Active() const { return dir_.path() + "/active"; }
  std::string Archive() const { return dir_.path() + "/archive"; }
  // A regular file where a folder might be expected.
  std::string NotAFolder() const {
    if (!fs::exists(dir_.path() + "/file")) dir_.WriteFile("file", "not a folder\n");
    return dir_.path() + "/file";
  }
  std::string Dirs() const {
    return "FileDir=\"" + Active() + "\"\nTarget=\"" + Archive() + "\"\n";
  }

  // The text of every log file, live and archived, in name order.
  std::string AllLogText() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const std::string& dir : {Active(), Archive()}) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return fs::path(a).filename() < fs::path(b).filename();
    });
    std::string text;
    for (const std::string& name : names) text += ReadFile(name);
    return text;
  }
  size_t LogFileCount() const {
    size_t count = 0;
    std::error_code ec;
    for (const std::string& dir : {Active(), Archive()}) {
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
    }
    return count;
  }
  // Waits until the log files hold `text`, without waiting for the sink: a
  // writer that never gets there must not hold the test.
  bool AwaitLogged(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AllLogText().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::vector<std::string> ActiveFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Active(), ec)) names.push_back(entry.path().string());
    return names;
  }

  TempDir dir_;
};

TEST_F(LogSettingsTest, WritesFormattedRecordsToThePidNamedFile) {
  // A file this process collected before continues the counter; another
  // process's files do not.
  fs::create_directories(Archive());
  const int pid = ::getpid();
  std::ofstream(fmt::format("{}/quarnel_{}_20240101_000000_4.log", Archive(), pid)) << "old\n";
  std::ofstream(fmt::format("{}/quarnel_{}_20240101_000000_9.log", Archive(), pid + 1)) << "other\n";

  Logger::Initialize(Settings("Filter=\"%Severity% >= info\"\n" + Dirs() +
                                  "Format=\"%Severity% %Channel%: %Message%\"\n"
                                  "RotationTimePoint=\"Sunday 03:00:00\"\nMaxSize=1000000\n",
                              "[Sinks.Console]\nDestination=Console\n"),
                     log_service_type::kQuarnel);
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), logger::info);
  EXPECT_TRUE(Logger::Enabled());

  QN_LOG(debug) << "below the threshold";
  const int line = __LINE__ + 1;
  QN_LOG(info) << "pool " << 3 << " created";
  Logger::Flush();

  const std::vector<std::string> files = ActiveFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::regex name(fmt::format("{}/quarnel_{}_[0-9]{{8}}_[0-9]{{6}}_5\\.log", Active(), pid));
  EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
  EXPECT_EQ(ReadFile(files[0]), fmt::format("info quarnel: [{}] [log_settings_test.cc:{}] [TestBody()] "
                                            "pool 3 created\n",
                                            logger::GetSysTid(), line));
}

TEST_F(LogSettingsTest, DisableLoggingSwitch) {
  const std::pair<const char*, bool> cases[] = {
      {"TRUE", false}, {"False", true}, {"0", true}, {"2", false}};
  for (const auto& [value, enabled] : cases) {
    Logger::Initialize(Settings(std::string("Filter=\"%Severity% >= info\"\nDisableLogging=") + value +
                                "\n" + Dirs()),
                       log_service_type::kQuarnel);
    EXPECT_EQ(Logger::Enabled(), enabled) << value;
    boost::log::core::get()->remove_all_sinks();
  }
}

TEST_F(LogSettingsTest, BadSettingsFailAndWriteNoFile) {
  const std::string filter = "Filter=\"%Severity% >= info\"\n";
  struct Case {
    std::string core;
    std::string error;  // start of the message
  };
  const Case cases[] = {
      {"DisableLogging=0\n" + Dirs(), "No Filter specified in settings"},
      {"Filter=\"%Severity% >= verbose\"\n" + Dirs(), "invalid value ofFilter:%Severity% >= verbose"},
      {"Filter=\"%Severity% = error\"\n" + Dirs(), "invalid value ofFilter:%Severity% = error ("},
      {filter + "DisableLogging=yes\n" + Dirs(), "invalid value ofDisableLogging:yes"},
      {filter + "Target=\"" + Archive() + "\"\n", "No FileDir specified in settings"},
      {filter + "RotationSize=12k\n" + Dirs(), "invalid value ofRotationSize:12k"},
      // A file must hold a few lines; 0 is no rotation by size.
      {filter + "RotationSize=1\n" + Dirs(),
       "invalid value ofRotationSize:1 (0 for no rotation by size, or at least 16384 bytes)"},
      {filter + "RotationSize=16383\n" + Dirs(), "invalid value ofRotationSize:16383 ("},
      // A key the master does not read would leave the log other than asked.
      {filter + "Rotationsize=1000000\n" + Dirs(),
       "unknown key Rotationsize in section Core (the master reads Filter, DisableLogging, FileDir, "
       "RotationSize, Format, AutoFlush, RotationTimePoint, Target, MaxSize, MinFreeSpace)"},
      // A log folder that cannot be made: a regular file, or a path below one.
      {filter + "FileDir=\"" + NotAFolder() + "\"\nTarget=\"" + Archive() + "\"\n",
       "cannot make the log folder FileDir=" + NotAFolder() + ": "},
      {filter + "FileDir=\"" + NotAFolder() + "/logs\"\nTarget=\"" + Archive() + "\"\n",
       "cannot make the log folder FileDir=" + NotAFolder() + "/logs: "},
      {filter + "AutoFlush=on\n" + Dirs(), "invalid value ofAutoFlush:on"},
      {filter + "RotationTimePoint=\"sunday 03:00:00\"\n" + Dirs(),
       "invalid value ofRotationTimePoint:sunday 03:00:00"},
      {filter + Dirs() + "MinFreeSpace=-1\n", "invalid value ofMinFreeSpace:-1"},
      // Without a collector directory the sink is made but never added.
      {filter + "FileDir=\"" + Active() + "\"\n", "File collector is not set"},
  };
  for (const Case& c : cases) {
    const std::string path = Settings(c.core);
    bool failed = false;
    try {
      Logger::Initialize(path, log_service_type::kQuarnel);
    } catch (const std::exception& e) {
      failed = true;
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    EXPECT_TRUE(failed) << c.core;
    QN_LOG(fatal) << "must not reach a file";
    Logger::Flush();
    EXPECT_TRUE(ActiveFiles().empty()) << c.core;
  }

  // A file without section "Core", and no file at all.
  dir_.WriteFile("no_core.conf", "[Sinks.File]\nFileDir=\"" + Active() + "\"\n");
  EXPECT_EQ(ErrorOf([&] { Logger::Initialize(dir_.path() + "/no_core.conf", log_service_type::kQuarnel); }),
            "No Core section specified in settings");
  EXPECT_NE(ErrorOf([&] { Logger::Initialize(dir_.path() + "/missing.conf", log_service_type::kQuarnel); }),
            "");
}

// Init sets up the process once, so each scenario runs in a child process.
class LoggerInitDeathTest : public LogSettingsTest {
 protected:
  // The program's configuration file names `log_settings` in section
  // "global"; another program's section names a file that does not exist.
  std::string ConfigFile(const std::string& log_settings) {
    return dir_.WriteFile("orvo.conf", "[global]\nlog_config_file=" + log_settings +
                                           "\n[quarnel]\nlog_config_file=" + dir_.path() +
                                           "/missing.conf\n");
  }
};

[[noreturn]] void Exit(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  std::exit(ok ? 0 : 1);
}

TEST_F(LoggerInitDeathTest, ReadsTheProgramConfigFileAndRetriesAfterFailure) {
  const std::string settings = Settings("");  // rewritten below
  const std::string good = "Filter=\"%Severity% >= info\"\n" + Dirs() + "Format=\"%Channel% %Message%\"\n";
  EXPECT_EXIT(
      {
        common::SetProgramConfigFile(ConfigFile(settings));
        Settings("Filter=\"%Severity% >= loud\"\n" + Dirs());
        if (ErrorOf([] { Logger::Init(log_service_type::kQuarnel); }).empty()) {
          Exit(false, "bad settings accepted");
        }
        Settings(good);
        Logger::Init(log_service_type::kQuarnel);  // tries again
        if (Logger::GetCoreSeverityLvl() != logger::info) Exit(false, "threshold");
        Settings("");  // broken, but a second Init does nothing
        Logger::Init(log_service_type::kQuarnel);
        QN_LOG(warning) << "after init";
        Logger::Flush();
        const std::vector<std::string> files = ActiveFiles();
        Exit(files.size() == 1 && ReadFile(files[0]).find("quarnel [") == 0 &&
                 ReadFile(files[0]).find("after init\n") != std::string::npos,
             "one log file with the record");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerInitDeathTest, NamedConfigFileMustExist) {
  EXPECT_EXIT(
      {
        common::SetProgramConfigFile(dir_.path() + "/absent.conf");
        const std::string error = ErrorOf([] { Logger::Init(log_service_type::kQuarnel); });
        Exit(error.find("absent.conf") != std::string::npos, error.c_str());
      },
      ::testing::ExitedWithCode(0), "");
}

// Logs `total` bytes in lines of `line_bytes`.
void LogBytes(size_t total, size_t line_bytes) {
  const std::string text(line_bytes, 'x');
  for (size_t logged = 0; logged < total; logged += line_bytes) QN_LOG(info) << text;
}

// The log file's own failures run on the sink's thread, so each scenario
// runs in a child process, which ends without waiting for that thread.
class LogFileDeathTest : public LogSettingsTest {};

// A death test's standard error, written to `path` from here on (the log
// tells its outages there). Exit puts it back, shows what was told and
// logged should the case have failed, and ends the child with the verdict.
class CaughtStandardError {
 public:
  explicit CaughtStandardError(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    ::dup2(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
  }
  [[noreturn]] void Exit(bool ok, const std::string& told, const std::string& logged) {
    std::fflush(nullptr);
    ::dup2(saved_, STDERR_FILENO);
    if (!ok) std::fprintf(stderr, "%s\n---\n%s", told.c_str(), logged.c_str());
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }

 private:
  const int saved_;
};

TEST_F(LogFileDeathTest, RotationSizeZeroAndLinesLongerThanAFile) {
  struct Case {
    const char* rotation_size;
    size_t line_bytes;
    size_t lines;
    size_t files;  // live and archived, once the last line is written
  };
  const Case cases[] = {
      {"0", 1000, 100, 1},      // no rotation by size
      {"16384", 40000, 2, 2},  // the long lines whole in the open file
      {"16384", 1000, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation_size);
    EXPECT_EXIT(
        {
          // Each line reaches its file at once: the writer is awaited, not flushed.
          Logger::Initialize(Settings(std::string("Filter=\"%Severity% >= info\"\nAutoFlush=true\n"
                                                  "RotationSize=") +
                                      c.rotation_size + "\n" + Dirs()),
                             log_service_type::kQuarnel);
          for (size_t i = 0; i < c.lines; ++i) QN_LOG(info) << std::string(c.line_bytes, 'x');
          QN_LOG(info) << "the last line";
          const bool logged = AwaitLogged("the last line");
          const size_t files = LogFileCount();
          const bool whole = AllLogText().find(std::string(c.line_bytes, 'x') + "\n") != std::string::npos;
          if (!logged || files != c.files || !whole) {
            std::fprintf(stderr, "logged %d, %zu files, whole %d\n", logged, files, whole);
          }
          std::fflush(nullptr);
          ::_exit(logged && files == c.files && whole ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(Active());
    fs::remove_all(Archive());
  }
}

// A log folder replaced by a file while the log runs: the lines that cannot
// be written are dropped and counted, standard error says so once, and once
// the folder can be made again the log goes on and says how many it lost.
TEST_F(LogFileDeathTest, AnUnwritableLogDropsLinesAndResumes) {
  EXPECT_EXIT(
      {
        const std::string errors = dir_.path() + "/stderr.txt";
        CaughtStandardError caught(errors);
        Logger::Initialize(Settings("Filter=\"%Severity% >= info\"\nRotationSize=16384\n" + Dirs()),
                           log_service_type::kQuarnel);
        QN_LOG(info) << "before";
        Logger::Flush();
        fs::rename(Active(), dir_.path() + "/moved");
        dir_.WriteFile("active", "");
        LogBytes(64 * 1024, 100);  // rotates, and the next file cannot be made
        Logger::Flush();
        fs::remove(Active());
        QN_LOG(info) << "after";
        Logger::Flush();
        Logger::Flush();  // the note of the lines dropped follows "after"
        const std::string told = ReadFile(errors);
        const std::string logged = AllLogText();
        std::smatch note;
        const bool noted = std::regex_search(
            logged, note,
            std::regex("after\n([0-9]+) log lines were dropped while the log could not be "
                       "written: .*File exists"));
        const bool ok = Occurrences(told, "The log cannot be written (") == 1 &&
                        told.find("its lines are dropped and counted until it can be written "
                                  "again.") != std::string::npos &&
                        noted && std::stoul(note[1]) > 100 && std::stoul(note[1]) < 655;
        caught.Exit(ok, told, logged);
      },
      ::testing::ExitedWithCode(0), "");
}

// A log folder removed under the running log, without a rotation by size:
// the removed file is noticed, standard error says so once, and the lines go
// on in a new file there, with the note of those lost, once the folder can be
// made again: at once, or once a file standing in its place is removed.
TEST_F(LogFileDeathTest, ARemovedLogFolderIsMadeAgainAndTheLogGoesOnThere) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    EXPECT_EXIT(
        {
          const std::string errors = dir_.path() + "/stderr.txt";
          CaughtStandardError caught(errors);
          Logger::Initialize(Settings("Filter=\"%Severity% >= info\"\nAutoFlush=true\n"
                                      "RotationSize=0\n" + Dirs()),
                             log_service_type::kQuarnel);
          QN_LOG(info) << "before";
          Logger::Flush();
          fs::remove_all(Active());
          if (blocked) dir_.WriteFile("active", "");
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          int next = 0;
          // Logs until `done`; false at the deadline.
          const auto log_until = [&](const auto& done) {
            while (!done()) {
              if (std::chrono::steady_clock::now() >= end) return false;
              QN_LOG(info) << "line " << next++;
              Logger::Flush();
            }
            return true;
          };
          const bool told = log_until([&] {
            return ReadFile(errors).find("The log cannot be written (") != std::string::npos;
          });
          if (blocked) fs::remove(Active());
          const bool resumed = told && log_until([&] {
            return AllLogText().find("] line ") != std::string::npos;
          });
          Logger::Flush();  // the note follows the first line
          // Every line from "before" to the first one in the new file is lost
          // and counted, and the reason names the removed file.
          const std::string logged = AllLogText();
          std::smatch note;
          const bool noted = std::regex_search(
              logged, note,
              std::regex("\\] line ([0-9]+)\n([0-9]+) log lines were dropped while the log "
                         "could not be written: the log file (.*) was removed\n"));
          const std::string told_text = ReadFile(errors);
          const bool ok = resumed && noted && std::stoul(note[2]) == std::stoul(note[1]) + 1 &&
                          note[3].str().rfind(Active() + "/quarnel_", 0) == 0 &&
                          Occurrences(told_text, "The log cannot be written (the log file ") == 1 &&
                          Occurrences(told_text, "The log cannot be written (") == 1;
          caught.Exit(ok, told_text, logged);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(Active());
  }
}

// A sink whose every record holds its writer for ever, once `entered` is
// set: a statement caught half-way, holding every sink it writes to.
class HeldWriterBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  explicit HeldWriterBackend(std::atomic<bool>* entered) : entered_(entered) {}
  void consume(const boost::log::record_view&) {
    entered_->store(true);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  std::atomic<bool>* entered_;
};

class LoggerCloseDeathTest : public LogSettingsTest {};

// Close moves the log file into the archive before it returns, also while
// another thread is inside a statement, holding the file's sink: the
// process ends right after Close, and what is left to that thread is never
// done.
TEST_F(LoggerCloseDeathTest, TheFileIsArchivedWhileAStatementHoldsItsSink) {
  EXPECT_EXIT(
      {
        Logger::Initialize(Settings("Filter=\"%Severity% >= info\"\n" + Dirs()),
                           log_service_type::kQuarnel);
        QN_LOG(info) << "the last line";
        std::atomic<bool> entered{false};
        boost::log::core::get()->add_sink(
            boost::make_shared<boost::log::sinks::unlocked_sink<HeldWriterBackend>>(
                boost::make_shared<HeldWriterBackend>(&entered)));
        std::thread([] { BOOST_LOG_TRIVIAL(info) << "a statement in flight"; }).detach();
        while (!entered.load()) std::this_thread::yield();
        Logger::Close();
        std::vector<std::string> archived;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Archive(), ec)) {
          archived.push_back(entry.path().string());
        }
        const bool ok = ActiveFiles().empty() && archived.size() == 1 &&
                        ReadFile(archived[0]).find("the last line") != std::string::npos;
        if (!ok) std::fprintf(stderr, "live %zu, archived %zu\n", ActiveFiles().size(), archived.size());
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovex::orvo
