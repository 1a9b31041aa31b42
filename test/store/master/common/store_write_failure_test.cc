// What the master makes of a failed store write: the texts etcd, gRPC and
// the leader fence give.
#include "store/master/common/store_write_failure.h"

#include <gtest/gtest.h>

namespace dovex::orvo::store {
namespace {

TEST(StoreWriteFailureTest, ARecordTooLargeADeposedLeaderAndAFullStoreAreNoTransientFailure) {
  const struct {
    const char* error;
    StoreWriteFailure failure;
  } cases[] = {
      {"etcdserver: request is too large", StoreWriteFailure::kTooLarge},
      {"Sent message larger than max (40000000 vs. 34078720)", StoreWriteFailure::kTooLarge},
      {"quarnel is not leader: its lease has lapsed", StoreWriteFailure::kNotLeader},
      {"quarnel is not leader: its election key is gone", StoreWriteFailure::kNotLeader},
      {"etcdserver: mvcc: database space exceeded", StoreWriteFailure::kNoSpace},
      {"ETCDSERVER: MVCC: DATABASE SPACE EXCEEDED", StoreWriteFailure::kNoSpace},
      {"etcdserver: request timed out", StoreWriteFailure::kTransient},
      {"etcdserver: leader changed", StoreWriteFailure::kTransient},
      {"failed to connect to all addresses", StoreWriteFailure::kTransient},
      {"coordinator error code -1", StoreWriteFailure::kTransient},
      // The fence's text counts only at the start.
      {"etcd: quarnel is not leader", StoreWriteFailure::kTransient},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyStoreWriteFailure(c.error), c.failure) << c.error;
  }
}

}  // namespace
}  // namespace dovex::orvo::store
