// The connections of the begun-frames bench that begin large frames, from a
// child process forked before anything else starts, told what to do over
// pipes of ints.
#pragma once

#include <unistd.h>

#include <string>

// How each connection begins its frame: from one of `addresses` loopback
// addresses (127.0.1.1 and on) to 127.0.0.1:`port`, it sends `frame` (a
// header and the first bytes of its body); first a whole `call` when there
// is one, in the same write, or with `call_apart` in a write of its own and
// the frame once its answer came. With `unread_calls`, sent once that
// answer came, the frame follows kUnreadPauseMs later, its answers left
// unread behind a receive buffer of `receive_buffer` bytes. With
// `call_repeats` above 1 (and `call_apart`), the call is sent that many
// times over the kept connection, each once the answer before came.
struct FrameBeginners {
  int port = 0;
  int addresses = 200;
  std::string call;
  bool call_apart = false;
  int call_repeats = 1;
  std::string unread_calls;
  int receive_buffer = 0;  // 0: the system's
  std::string frame;
  bool reset = false;  // begun and reset all window long, else held
};
// Long enough for the target to have begun answering the unread calls.
constexpr int kUnreadPauseMs = 50;

// The child: for each count read from `orders`, opens that many connections,
// has each begin its frame, tells how many it opened on `replies`, then
// closes them when told, telling how many it began. With `reset` it tells
// the count at once and begins frames until told, each reset once `count`
// newer ones are open. A count of 0 ends it.
[[noreturn]] void BeginFrames(const FrameBeginners& how, int orders, int replies);

inline bool ReadInt(int fd, int* value) { return ::read(fd, value, sizeof(*value)) == ssize_t(sizeof(*value)); }
inline void WriteInt(int fd, int value) {
  if (::write(fd, &value, sizeof(value)) != ssize_t(sizeof(value))) _exit(1);
}
