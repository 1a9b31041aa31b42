// The master's info log, measured: while a meter runs, the process logs at
// info into log files of a temporary directory, with the line format of the
// sample log settings (conf/orvo_log.conf), and the meter tells how many
// lines and bytes were written and which call sites wrote the most.
//
//   InfoLogMeter meter;          // the process's log files, level unchanged
//   meter.Start();               // from here on, info and above
//   ... the work measured ...
//   const auto written = meter.Stop();  // back to warning
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/log_service_type.h"
#include "common/logger.h"
#include "temp_path.h"

namespace dovex::orvo::bench {

class InfoLogMeter {
 public:
  struct Site {
    std::string site;  // "file.cc:line"
    size_t lines = 0;
    size_t bytes = 0;
  };
  struct Written {
    size_t lines = 0;
    size_t bytes = 0;
    std::vector<Site> sites;  // the most bytes first
  };

  // Installs the process's one log sink, into the meter's directory. Once per
  // process.
  InfoLogMeter() {
    const std::string settings = dir_.WriteFile(
        "log.conf", "[Core]\nFilter=\"%Severity% >= warning\"\nFileDir=\"" + dir_.path() +
                        "\"\nTarget=\"" + dir_.path() + "/archive\"\n" +
                        "Format=\"[%TimeStamp%] [%Severity%] [%Channel%] %Message%\"\n");
    Logger::Initialize(settings, log_service_type::kQuarnel);
  }

  void Start() {
    Logger::Flush();
    start_ = Sizes();
    Logger::SetCoreSeverityLvl(logger::info);
  }

  Written Stop() {
    Logger::SetCoreSeverityLvl(logger::warning);
    Logger::Flush();
    Written written;
    std::map<std::string, Site> sites;
    for (const auto& [path, size] : Sizes()) {
      std::ifstream in(path);
      const auto from = start_.find(path);
      in.seekg(static_cast<std::streamoff>(from == start_.end() ? 0 : from->second));
      for (std::string line; std::getline(in, line);) {
        ++written.lines;
        written.bytes += line.size() + 1;
        Site& entry = sites[SiteOf(line)];
        ++entry.lines;
        entry.bytes += line.size() + 1;
      }
    }
    for (auto& [name, site] : sites) {
      site.site = name;
      written.sites.push_back(site);
    }
    std::sort(written.sites.begin(), written.sites.end(),
              [](const Site& a, const Site& b) { return a.bytes > b.bytes; });
    return written;
  }

 private:
  // "file.cc:line" of a line "[time] [level] [channel] [tid] [file.cc:line]
  // [function()] text"; "?" when the line has no such field.
  static std::string SiteOf(const std::string& line) {
    size_t open = 0;
    for (int field = 0; field < 4 && open != std::string::npos; ++field) {
      open = line.find("] [", open == 0 ? 0 : open + 1);
    }
    const size_t close = open == std::string::npos ? open : line.find(']', open + 3);
    return close == std::string::npos ? "?" : line.substr(open + 3, close - open - 3);
  }

  // Every log file of the directory and its size.
  std::map<std::string, size_t> Sizes() const {
    std::map<std::string, size_t> sizes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (entry.path().extension() == ".log") {
        sizes[entry.path().string()] = static_cast<size_t>(entry.file_size(ec));
      }
    }
    return sizes;
  }

  testing::TempDir dir_{"info_log_meter"};
  std::map<std::string, size_t> start_;
};

}  // namespace dovex::orvo::bench
