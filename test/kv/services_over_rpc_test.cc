// What a peer sees of a key-value cluster method that nobody overrides.
#include <gtest/gtest.h>

#include "indexserverrpc.pb.h"
#include "orvo_lock.pb.h"
#include "service_rpc.pb.h"
#include "slotmasterrpc.pb.h"
#include "unimplemented_over_rpc.h"

namespace {

// Hands one instance of each service below to a helper that expects a peer's calls to come back as
// not implemented; Bare derives from the generated class because that class has a protected
// constructor and cannot be created directly.
template <class Service>
class Bare : public Service {};

TEST(KvServicesOverRpc, UnservedMethodsAnswerNotImplemented) {
  Bare<orvorpcpb::KvService> kv;
  Bare<orvorpcpb::WatchService> watch;
  Bare<orvorpcpb::LeaseService> lease;
  Bare<orvorpcpb::LockService> lock;
  Bare<indexserverpb::ShardDiscoveryService> discovery;
  Bare<slotmasterpb::KMClusterService> cluster;
  Bare<slotmasterpb::RegisterService> reg;
  Bare<slotmasterpb::DiscoveryService> km_discovery;
  Bare<slotmasterpb::RegionService> region;
  Bare<slotmasterpb::GCServerService> gc_server;
  Bare<slotmasterpb::GCServerDiscovery> gc_discovery;
  Bare<slotmasterpb::GCService> gc;
  // The helper takes plain pointers, so the instances must stay alive until it returns; a service
  // left out of this list is not exercised here.
  orvo_test::ExpectEveryMethodUnimplementedOverRpc(
      {&kv, &watch, &lease, &lock, &discovery, &cluster, &reg, &km_discovery, &region, &gc_server,
       &gc_discovery, &gc});
}

}  // namespace
