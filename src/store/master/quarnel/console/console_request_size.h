// What one console request may carry. The words are split into options and
// logged on the update thread, so a request is measured before it is handed
// there. The widest command takes about a dozen options (two words each at
// most). The longest values a command gives a meaning to are lists: every PG
// of a pool (`scrub task add --pg_list`; a pool whose map fits the store's
// default bound holds about 300,000 PGs, 3.4 MB of list) and every vdisk of
// the tree (`disk counter dump --diskid`; 262,144 vdisks, 2.9 MB); the bytes
// leave room for a store bound raised fourfold. A command line that an
// operator's shell can pass holds about 2 MiB in all (ARG_MAX).
#pragma once

#include <cstddef>
#include <string>

namespace console {
class CommandRequest;
}  // namespace console

namespace dovex::orvo::store::qn {

// Words of one console request.
inline constexpr size_t kMaxConsoleWords = 1024;
// Bytes of all the words of one console request together.
inline constexpr size_t kMaxConsoleBytes = size_t{16} << 20;

// "" when `request` is within both bounds; else the answer it gets instead of
// running: "Command not run: the request carries <n> words of <b> bytes, more
// than a console command may carry (1024 words, 16777216 bytes)."
std::string ConsoleRequestSizeRefusal(const ::console::CommandRequest& request);

}  // namespace dovex::orvo::store::qn
