// A cluster built on a leader as operators and storage nodes build it: one
// root (id 1, LevelCapacity, hosts below it), `hosts` hosts of `disks` vdisks
// each (disk ids 1, 2, ... host by host, data addresses 127.0.0.1:7000 + id,
// agent 127.0.0.1:9001 + host), every disk IN with 1000 MiB (800 available)
// and booted once by its storage node. The disks send no heartbeats after
// their boot: a leader that must keep them up runs with a long
// qn_default_hb_msec.
#pragma once

#include <string>

namespace dovex::orvo::testing {

class MasterProcess;

// True when every command and boot was answered as expected; else false with
// the first unexpected answer in *failure.
bool BuildBootedCluster(MasterProcess& leader, int hosts, int disks, std::string* failure);

}  // namespace dovex::orvo::testing
