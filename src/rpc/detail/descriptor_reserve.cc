/*
 * Keeps a spare /dev/null descriptor to trade for one accept and close when a listener runs out,
 * and counts open descriptors through poll.
 */
#include "rpc/detail/descriptor_reserve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace dovex::orvo::rpc::detail {
namespace {

constexpr rlim_t kMostDescriptorsLookedAt = 1 << 20;

}  // namespace

DescriptorReserve::DescriptorReserve() { Take(); }

DescriptorReserve::~DescriptorReserve() {
  if (fd_ >= 0) ::close(fd_);
}

void DescriptorReserve::Take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool DescriptorReserve::CloseNewest(int listen_fd) {
  if (fd_ < 0) {
    Take();
    return false;
  }
  ::close(fd_);
  // Take opens only while fd_ is negative, so without this the reserve would not be refilled.
  fd_ = -1;
  const int newest = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (newest >= 0) ::close(newest);
  // If another thread took the freed descriptor meanwhile, fd_ stays -1 and the next call only
  // tries to refill.
  Take();
  return newest >= 0;
}

int OpenDescriptors() {
  // Asked of poll, which needs no descriptor of its own: out of them is
  // when the count is wanted.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > kMostDescriptorsLookedAt) return -1;
  std::vector<pollfd> fds(limit.rlim_cur);
  for (size_t i = 0; i < fds.size(); ++i) fds[i] = pollfd{int(i), 0, 0};
  if (::poll(fds.data(), fds.size(), 0) < 0) return -1;
  // poll sets POLLNVAL for numbers that are not open: 1024 looked at with 1000 marked gives 24.
  return int(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return (p.revents & POLLNVAL) == 0; }));
}

}  // namespace dovex::orvo::rpc::detail
