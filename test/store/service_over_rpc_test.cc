// What a peer sees of a master method that is not served yet.
#include <gtest/gtest.h>

#include "quarnel.pb.h"
#include "quarnel_agent.pb.h"
#include "unimplemented_over_rpc.h"

namespace {

class BareQuarnelService : public ::store::QuarnelService {};
class BareAgentService : public ::store::QuarnelAgentService {};

TEST(MasterServicesOverRpc, UnservedMethodsAnswerNotImplemented) {
  BareQuarnelService quarnel;
  BareAgentService agent;
  orvo_test::ExpectEveryMethodUnimplementedOverRpc({&quarnel, &agent});
}

}  // namespace
