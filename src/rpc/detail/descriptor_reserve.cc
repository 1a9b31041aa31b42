#include "rpc/detail/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovex::orvo::rpc::detail {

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
  fd_ = -1;
  const int newest = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (newest >= 0) ::close(newest);
  Take();
  return newest >= 0;
}

}  // namespace dovex::orvo::rpc::detail
