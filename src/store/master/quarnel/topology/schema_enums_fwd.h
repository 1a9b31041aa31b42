// The schema enums the topology's headers name, declared without the
// generated headers (which only the .cc files include).
#pragma once

namespace store {
enum ECType : int;
enum ProtectPolicy : int;
enum PoolSLAType : int;
enum WritePolicy : int;
enum DiskType : int;
}  // namespace store
