/*
 * Finds a connection's owner in two steps: the kernel's TCP table gives the inode of the socket
 * with these two ports, then the process's open descriptors are searched for a link to that inode.
 */
#include "socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace dovex::orvo::testing {

namespace {

// /proc/net/tcp's form of 127.0.0.1:port ("0100007F:1F90" on little-endian
// machines: the address as the kernel keeps it, in hex).
std::string LoopbackText(int port) {
  char text[32];
  std::snprintf(text, sizeof(text), "0100007F:%04X", port);
  return text;
}

// The inode of the socket from -> to in /proc/net/tcp; "" when none.
std::string SocketInode(int from_port, int to_port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = LoopbackText(from_port);
  const std::string remote = LoopbackText(to_port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    // The tx:rx queue sizes and the timer pair hold no spaces, so each reads as one field and the
    // inode is the tenth.
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // A loopback connection has a row for each end, with the addresses swapped; comparing both
    // picks the connecting end.
    if (local_address == local && remote_address == remote) return inode;
  }
  return "";
}

}  // namespace

bool HoldsConnection(pid_t pid, int from_port, int to_port) {
  const std::string inode = SocketInode(from_port, to_port);
  // Inode 0 marks a socket no longer attached to a descriptor, such as one in TIME_WAIT.
  if (inode.empty() || inode == "0") return false;
  const std::string wanted = "socket:[" + inode + "]";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool held = false;
  while (const dirent* entry = readdir(fds)) {
    char target[64];
    const std::string path = dir + "/" + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    // "." and ".." are not links, so readlink fails on them.
    if (length <= 0) continue;
    // readlink adds no terminator; the size passed above leaves room for it.
    target[length] = '\0';
    if (wanted == target) {
      held = true;
      break;
    }
  }
  closedir(fds);
  return held;
}

}  // namespace dovex::orvo::testing
