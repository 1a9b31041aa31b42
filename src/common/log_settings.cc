#include "common/log_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/configs.h"
#include "common/log_file_backend.h"
#include "common/logger.h"
#include "common/program_config_file.h"

namespace dovex::orvo {
namespace {

namespace logging = boost::log;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;

using FileSink = sinks::asynchronous_sink<LogFileBackend>;

// The keys of section "Core" the master reads; any other key there is a
// setting it would not honour.
constexpr const char* kCoreKeys[] = {"Filter",    "DisableLogging",    "FileDir", "RotationSize",
                                     "Format",    "AutoFlush",         "RotationTimePoint",
                                     "Target",    "MaxSize",           "MinFreeSpace"};

// The least positive RotationSize: a file holds a few of the longest lines.
constexpr uint64_t kLeastRotationSize = 16384;

// The process's log-file sink, for Close. The core owns it.
boost::weak_ptr<FileSink> g_file_sink;

[[noreturn]] void ThrowInvalid(const char* key, const std::string& value) {
  throw std::runtime_error(std::string("invalid value of") + key + ":" + value);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "true"/"false" in any letter case, else an unsigned number (non-zero true).
bool ParseSwitch(const char* key, const std::string& value) {
  if (boost::algorithm::iequals(value, "true")) return true;
  if (boost::algorithm::iequals(value, "false")) return false;
  return param_cast_to_int<uint32_t>(key, value) != 0;
}

void RefuseUnknownKeys(const logging::settings& settings) {
  for (const auto& [key, value] : settings.property_tree().get_child("Core")) {
    if (std::find(std::begin(kCoreKeys), std::end(kCoreKeys), key) != std::end(kCoreKeys)) continue;
    std::string known;
    for (const char* name : kCoreKeys) known += (known.empty() ? "" : ", ") + std::string(name);
    throw std::runtime_error("unknown key " + key + " in section Core (the master reads " + known +
                             ")");
  }
}

// 0 is no rotation by size.
uint64_t RotationSizeOf(const std::string& value) {
  const uint64_t size = param_cast_to_int<uint64_t>("RotationSize", value);
  if (size == 0) return std::numeric_limits<uint64_t>::max();
  if (size < kLeastRotationSize) {
    throw std::runtime_error("invalid value ofRotationSize:" + value +
                             " (0 for no rotation by size, or at least " +
                             std::to_string(kLeastRotationSize) + " bytes)");
  }
  return size;
}

// The sink's thread makes the folder and opens the file with the first line,
// where a failure can only drop lines: a folder that cannot be made or
// written is refused here instead.
void RequireWritableFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw std::runtime_error("cannot make the log folder FileDir=" + dir + ": " + ec.message());
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot write in the log folder FileDir=" + dir + ": " +
                             std::strerror(errno));
  }
}

}  // namespace

template <typename T>
T param_cast_to_int(const char* key, const std::string& value) {
  T result = 0;
  const char* end = value.data() + value.size();
  if (value.empty() || !IsDigit(value[0])) ThrowInvalid(key, value);
  const auto [stop, ec] = std::from_chars(value.data(), end, result);
  if (ec != std::errc() || stop != end) ThrowInvalid(key, value);
  return result;
}

template uint32_t param_cast_to_int<uint32_t>(const char*, const std::string&);
template uint64_t param_cast_to_int<uint64_t>(const char*, const std::string&);

RotationTime ParseRotationTime(const char* key, const std::string& value) {
  static const std::pair<const char*, int> kWeekdays[] = {
      {"Mon", 1}, {"Monday", 1},    {"Tue", 2}, {"Tuesday", 2}, {"Wed", 3},
      {"Wednesday", 3}, {"Thu", 4}, {"Thursday", 4}, {"Fri", 5}, {"Friday", 5},
      {"Sat", 6}, {"Saturday", 6},  {"Sun", 0}, {"Sunday", 0},
  };
  RotationTime result{1, 0, 0, 0};
  const size_t n = value.size();
  size_t pos = 0;
  if (n == 0) ThrowInvalid(key, value);
  if (std::isalpha(static_cast<unsigned char>(value[0]))) {
    while (pos < n && std::isalpha(static_cast<unsigned char>(value[pos]))) ++pos;
    const std::string name = value.substr(0, pos);
    bool found = false;
    for (const auto& [weekday_name, weekday] : kWeekdays) {
      if (name == weekday_name) {
        result.weekday = weekday;
        found = true;
      }
    }
    if (!found) ThrowInvalid(key, value);
  } else if (IsDigit(value[0])) {
    while (pos < n && IsDigit(value[pos])) ++pos;
    if (pos < n && value[pos] == ':') {
      pos = 0;  // no day: the value is the time alone
    } else if (pos < n && IsSpace(value[pos]) && pos <= 2) {
      // A day of the month; it does not change the weekly rotation.
    } else {
      ThrowInvalid(key, value);
    }
  } else {
    ThrowInvalid(key, value);
  }
  while (pos < n && IsSpace(value[pos])) ++pos;

  // "hh:mm:ss", two digits each, and nothing after.
  int* fields[] = {&result.hour, &result.minute, &result.second};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= n || value[pos] != ':') ThrowInvalid(key, value);
      ++pos;
    }
    if (pos + 2 > n || !IsDigit(value[pos]) || !IsDigit(value[pos + 1])) ThrowInvalid(key, value);
    *fields[i] = (value[pos] - '0') * 10 + (value[pos + 1] - '0');
    pos += 2;
  }
  if (pos != n || result.hour > 23 || result.minute > 59 || result.second > 59) {
    ThrowInvalid(key, value);
  }
  return result;
}

sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(const char* key,
                                                                      const std::string& value) {
  const RotationTime t = ParseRotationTime(key, value);
  return sinks::file::rotation_at_time_point(static_cast<boost::date_time::weekdays>(t.weekday),
                                             static_cast<unsigned char>(t.hour),
                                             static_cast<unsigned char>(t.minute),
                                             static_cast<unsigned char>(t.second));
}

logger::severity_level ParseFilterThreshold(const std::string& filter) {
  // The master installs its own filter from the threshold alone, so only a
  // threshold on the severity is honoured; anything else would let through
  // more or less than the operator asked for.
  static const std::regex kForm(R"(\s*%Severity%\s*(>=|>)\s*([A-Za-z]+)\s*)");
  std::smatch match;
  const auto& names = logger::SeverityNames();
  const auto it = std::regex_match(filter, match, kForm) ? names.find(match[2].str()) : names.end();
  if (it == names.end()) {
    std::string levels;
    for (const auto& [name, level] : names) levels += (levels.empty() ? "" : ", ") + name;
    throw std::runtime_error("invalid value ofFilter:" + filter +
                             " (the master takes \"%Severity% >= <level>\" or \"%Severity% > "
                             "<level>\", <level> one of " + levels + ")");
  }
  return match[1] == ">" ? logger::AdvanceLogLevel(it->second) : it->second;
}

void Logger::Init(log_service_type type) {
  // A once-flag that stays unset when Initialize throws, so a later call
  // tries again.
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!done) {
    Initialize(type);
    done = true;
  }
}

void Logger::Initialize(log_service_type type) {
  common::Configs configs("global");
  const std::string path = common::ProgramConfigFile();
  // A file the operator named must be readable; the default one may be absent.
  configs.ReadConfFile(path, path == configs.config_file ? common::Configs::IfMissing::kKeep
                                                         : common::Configs::IfMissing::kThrow);
  Initialize(configs.log_config_file, type);
}

void Logger::Initialize(const std::string& settings_path, log_service_type type) {
  namespace trivial = logging::trivial;
  logging::add_common_attributes();
  logging::register_simple_formatter_factory<trivial::severity_level, char>("Severity");
  logging::register_simple_filter_factory<trivial::severity_level, char>("Severity");

  std::ifstream file(settings_path);
  if (!file) {
    throw std::runtime_error("cannot open log settings file " + settings_path);
  }
  const logging::settings settings = logging::parse_settings(file);
  if (!settings.has_section("Core")) {
    throw std::runtime_error("No Core section specified in settings");
  }
  RefuseUnknownKeys(settings);
  // A key of section "Core"; none when absent.
  const auto core = [&settings](const char* key) -> boost::optional<std::string> {
    return settings["Core"][key].get();
  };
  const boost::optional<std::string> filter = core("Filter");
  if (!filter) {
    throw std::runtime_error("No Filter specified in settings");
  }
  const logger::severity_level threshold = ParseFilterThreshold(*filter);
  core_severity_level.store(threshold, std::memory_order_relaxed);

  const boost::optional<std::string> disable = core("DisableLogging");
  SetEnabled(!(disable && ParseSwitch("DisableLogging", *disable)));

  const boost::optional<std::string> file_dir = core("FileDir");
  if (!file_dir) {
    throw std::runtime_error("No FileDir specified in settings");
  }
  const boost::optional<std::string> rotation = core("RotationSize");
  const uint64_t rotation_size = rotation ? RotationSizeOf(*rotation) : 4294967295ULL;

  const auto service = ServiceNames().find(type);
  if (service == ServiceNames().end()) {
    throw std::runtime_error("unknown log service type " + std::to_string(static_cast<int>(type)));
  }
  const std::string pattern = *file_dir + "/" + service->second + "_" + std::to_string(::getpid()) +
                              "_%Y%m%d_%H%M%S_%N.log";
  RequireWritableFolder(*file_dir);
  auto backend = boost::make_shared<LogFileBackend>(pattern, rotation_size);
  // Records queue without bound; the sink's own thread writes them.
  auto sink = boost::make_shared<FileSink>(backend);

  if (const boost::optional<std::string> format = core("Format")) {
    sink->set_formatter(logging::parse_formatter(*format));
  }
  SetCoreSeverityLvl(threshold);
  if (const boost::optional<std::string> auto_flush = core("AutoFlush")) {
    backend->auto_flush(ParseSwitch("AutoFlush", *auto_flush));
  }
  if (const boost::optional<std::string> time_point = core("RotationTimePoint")) {
    backend->set_time_based_rotation(param_cast_to_rotation_time_point("RotationTimePoint", *time_point));
  }
  if (const boost::optional<std::string> target = core("Target")) {
    const boost::optional<std::string> max_size = core("MaxSize");
    const boost::optional<std::string> min_free = core("MinFreeSpace");
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = *target,
        keywords::max_size = max_size ? param_cast_to_int<uint64_t>("MaxSize", *max_size)
                                      : std::numeric_limits<uint64_t>::max(),
        keywords::min_free_space = min_free ? param_cast_to_int<uint64_t>("MinFreeSpace", *min_free) : 0));
  }
  // Continue the file counter after the files already collected; without a
  // collector (no Target) the library refuses.
  backend->scan_for_files();
  logging::core::get()->add_sink(sink);
  g_file_sink = sink;
}

void Logger::Close() {
  Flush();
  Deinitialize();
  // A statement still on its way in another thread holds the sinks it writes
  // to, and the last of them to let go would close the file, as the process
  // ends. So this thread stops the file's writer and closes the file itself,
  // which moves it where the settings collect it.
  const boost::shared_ptr<FileSink> sink = g_file_sink.lock();
  logging::core::get()->remove_all_sinks();
  if (sink == nullptr) return;
  sink->flush();
  sink->stop();
  try {
    sink->locked_backend()->rotate_file();
  } catch (const std::exception& e) {
    // The file stays where it is; the process ends all the same.
    std::fprintf(stderr, "The log file cannot be moved to its archive: %s\n", e.what());
  }
}

}  // namespace dovex::orvo
