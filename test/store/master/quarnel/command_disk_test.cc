// The console's disk commands over a topology on fakes.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "command_test_support.h"
#include "store/master/quarnel/quarnel_command.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::Execute;
using testing::TopologyWorld;

// The bounds that storage nodes' registrations fill to hold back the nodes,
// not an operator: "disk add" registers a vdisk however many the nodes have
// registered.
TEST(DiskCommandTest, TheRegistrationBoundHoldsBackNodesNotTheOperator) {
  TopologyWorld world;
  CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
  world.Register("n1");
  world.wrapper.set_vdisk_bound(1);
  {
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    std::string refusal;
    ASSERT_LT(
        world.wrapper.RegisterVdisk("n2", "127.0.0.2:1", "127.0.0.3:1", 0, 0, "",
                                    TopologyWrapper::Registrar::Node("127.0.0.9:1"), &refusal),
        0);
  }
  EXPECT_EQ(Execute(handle, {"disk", "add", "--name=d1", "--addr=127.0.0.1:7001",
                             "--qna_addr=127.0.0.1:9001"}),
            "Seccess");
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  EXPECT_NE(world.topo().FindDisk("d1"), 0u);
  EXPECT_EQ(world.topo().CountDisks(), 2u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
