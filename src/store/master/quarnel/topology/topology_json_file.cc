/*
 * Turns the file at a path into staged buckets, or into a refusal with its reason. The content is
 * read under a byte bound, scanned once for nesting and number of values, and only then given to
 * TopologyFromJson; the bucket count and the ids are checked on the parsed result. The order
 * matters, since the scan is what limits the parse that follows it. All steps share one reason
 * string, filled by the step that refuses.
 */
#include "store/master/quarnel/topology/topology_json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/topology_json.h"

namespace dovex::orvo::store::qn {
namespace {

// With 262144 buckets (256 MiB at 1 KiB each) this is 262144 * 16 + 64 = 4194368 items.
constexpr size_t kMaxItems = size_t{kMaxBucketsPerChange} * kTopologyJsonItemsPerBucket + 64;

// Closes the descriptor it holds.
class FileCloser {
 public:
  // Takes over `fd`, which must be open: the destructor closes it without a test.
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Reads errno, so it must be called straight after the failed call, before anything else can
// change errno.
std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The whole content of the regular file `path`, at most
// kMaxTopologyJsonBytes; false with the reason in *why.
bool ReadBoundedFile(const std::string& path, std::string* text, std::string* why) {
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // it is refused below like every other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open the file";
    return false;
  }
  FileCloser closer(fd);
  struct stat st {};
  // Asks the open descriptor, not the path: the type and size checked are those of the file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    *why = SystemError("cannot read the file's attributes");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxTopologyJsonBytes) {
    *why = "the file holds " + std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(kMaxTopologyJsonBytes) + " a topology may take";
    return false;
  }
  text->resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, only a read of 0 bytes does. Without
    // growing here, read would be asked for 0 bytes and its 0 would pass for the end.
    if (filled == text->size()) {
      // The file may have grown since fstat: take what fits the bound.
      if (text->size() > kMaxTopologyJsonBytes) {
        *why = "the file grew beyond the " + std::to_string(kMaxTopologyJsonBytes) +
               " bytes a topology may take";
        return false;
      }
      // The cap is one byte above the bound so that an excess shows. A file of exactly 268435456
      // bytes leaves that byte free and ends with a read of 0; one byte more fills it and is
      // refused in the next round.
      text->resize(std::min(text->size() + 65536, kMaxTopologyJsonBytes + 1));
    }
    const ssize_t got = ::read(fd, &(*text)[filled], text->size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = SystemError("cannot read the file");
      return false;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  // Cuts off the zero bytes that resize appended and no read filled.
  text->resize(filled);
  return true;
}

bool CheckIds(const TopologyJsonDocument& doc, std::string* why) {
  const auto check = [why](uint64_t id, const char* what) {
    if (BucketIdAllocator::IsValidId(id)) return true;
    *why = std::string(what) + " " + std::to_string(id) + " is no valid id";
    return false;
  };
  // The maxima may be 0 (nothing handed out yet), never past the top.
  for (const auto& [max, what] : {std::make_pair(doc.maxima.max_bucket_id, "MaxBucketId"),
                                  std::make_pair(doc.maxima.max_disk_id, "MaxDiskId")}) {
    if (max > BucketIdAllocator::kMaxId) {
      *why = std::string(what) + " " + std::to_string(max) + " is no valid id";
      return false;
    }
  }
  const TopologyStaging& staged = doc.staged;
  for (const Root& root : staged.roots) {
    if (!check(root.id, "bucket id")) return false;
  }
  for (const Rack& rack : staged.racks) {
    if (!check(rack.id, "bucket id")) return false;
  }
  for (const Host& host : staged.hosts) {
    if (!check(host.id, "bucket id")) return false;
  }
  for (const Disk& disk : staged.disks) {
    if (!check(disk.id, "bucket id") || !check(disk.disk_id, "disk id")) return false;
  }
  return true;
}

}  // namespace

// Counts brackets and commas in one pass without recursion. It does not decide whether the text is
// JSON: "[}" passes and is left to the parser.
bool CheckTopologyJsonShape(const std::string& text, std::string* why) {
  int depth = 0;
  size_t items = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // An escape covers one character: in \" the quote does not end the string, in \\" the second
      // backslash is used up and the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > kTopologyJsonDepth) {
          *why = "nested deeper than the " + std::to_string(kTopologyJsonDepth) +
                 " levels of a topology document";
          return false;
        }
        // An opening bracket counts one and each comma one more, so [1,2,3] counts 3 and an empty
        // list 1.
        ++items;
        break;
      case '}':
      case ']':
        // A negative depth would let later brackets nest deeper than the limit unnoticed.
        if (--depth < 0) {
          *why = "a bracket closes what was never opened";
          return false;
        }
        break;
      case ',':
        ++items;
        break;
      default:
        break;
    }
    if (items > kMaxItems) {
      *why = "more values than " + std::to_string(kMaxBucketsPerChange) + " buckets take";
      return false;
    }
  }
  return true;
}

TopoErr ReadTopologyJsonFile(const std::string& path, TopologyJsonDocument* doc,
                             std::string* why) {
  try {
    std::string text;
    if (!ReadBoundedFile(path, &text, why) || !CheckTopologyJsonShape(text, why)) {
      return kTopoDecodeFailed;
    }
    const TopoErr parsed = TopologyFromJson(text, &doc->maxima, &doc->staged, why);
    if (parsed != kTopoOk) return parsed;
    const TopologyStaging& staged = doc->staged;
    const size_t buckets =
        staged.roots.size() + staged.racks.size() + staged.hosts.size() + staged.disks.size();
    // The scan bounds values, not buckets: a rack takes about 12 items instead of 16, so more
    // racks than allowed can get this far.
    if (buckets > kMaxBucketsPerChange) {
      *why = "the file holds " + std::to_string(buckets) + " buckets, more than the " +
             std::to_string(kMaxBucketsPerChange) + " one import may add";
    } else if (CheckIds(*doc, why)) {
      return kTopoOk;
    }
  } catch (const std::exception& e) {
    // Whatever the parser or the allocator throws ends this import only.
    *why = std::string("cannot read the file: ") + e.what();
  }
  // A refused file keeps no memory.
  doc->staged = TopologyStaging();
  return kTopoDecodeFailed;
}

}  // namespace dovex::orvo::store::qn
