#pragma once

namespace dovex::orvo::rpc::detail {

// One descriptor held back for the moment the process runs out of them: a
// listener that cannot accept (EMFILE, ENFILE) leaves the peer waiting in
// the listening queue, where it stays, and the listener is told again at
// once. Giving the reserve up for a moment lets the listener take the
// newest connection and close it, so the queue keeps moving and the peer
// learns at once that it was not served.
class DescriptorReserve {
 public:
  // Holds a descriptor (of /dev/null) when one is to be had.
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Accepts the next connection waiting on the listening socket
  // `listen_fd` with the reserve's descriptor and closes it at once, then
  // takes the reserve back. True when one was closed; false when there was
  // no reserve to give (it is taken again for the next time), or no
  // connection waited. `listen_fd` must be non-blocking.
  bool CloseNewest(int listen_fd);

 private:
  void Take();

  int fd_ = -1;
};

// The descriptors the process holds open; -1 when they cannot be counted.
// Costs a look over every one the process may open: for a log line.
int OpenDescriptors();

}  // namespace dovex::orvo::rpc::detail
