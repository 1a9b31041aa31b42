/*
 * Keeps one process-wide path behind a mutex.
 */
#include "common/program_config_file.h"

#include <mutex>

namespace dovex::orvo::common {
namespace {

const char kDefaultConfigFile[] = "/etc/orvo/orvo.conf";

// A function-local static is built on first use, so other static initialisers may already call in
// here.
std::mutex& PathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& Path() {
  static std::string path = kDefaultConfigFile;
  return path;
}

}  // namespace

void SetProgramConfigFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(PathMutex());
  Path() = path.empty() ? kDefaultConfigFile : path;
}

std::string ProgramConfigFile() {
  std::lock_guard<std::mutex> guard(PathMutex());
  // The copy is made before the guard releases the mutex.
  return Path();
}

}  // namespace dovex::orvo::common
