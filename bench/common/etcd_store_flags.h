// The flags scripts/run-master.sh gives its etcd (conf/etcd_store.flags), for
// the benchmarks whose etcd must stay usable through a long recovery: without
// its compaction, a large pool's map writes fill etcd's 2 GiB within minutes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace dovex::orvo::bench {

// The flags of the file at `path`, one a line, without comments ("#") and
// blank lines; none for "none". Ends the program when the file cannot be read.
inline std::vector<std::string> ReadEtcdFlags(const std::string& path) {
  std::vector<std::string> flags;
  if (path == "none") return flags;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read etcd's flags from %s\n", path.c_str());
    std::exit(1);
  }
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty()) flags.push_back(line);
  }
  return flags;
}

}  // namespace dovex::orvo::bench
