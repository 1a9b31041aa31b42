// Distributed locks against a real etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "etcd_server.h"
#include "fake_etcd.h"
#include "fake_lease_election.h"

namespace dovex::orvo::common::coordinator {
namespace {

using Bytes = Slice<unsigned char>;
// Upper bound for the waits in these tests, not a fixed pause: a wait ends as soon as its
// condition holds, so a passing run seldom spends it.
constexpr auto kLockWait = std::chrono::seconds(20);
constexpr int kLockTimeout = 11906;
constexpr int kLockLeaseExpired = 11904;

// Records the losses one lock callback reports.
class Losses : public std::enable_shared_from_this<Losses> {
 public:
  // The callback keeps this object alive through its own shared_ptr, so a loss reported after the
  // test has returned still has a live object to write to. The object must already be owned by a
  // shared_ptr, hence make_shared in the test.
  std::function<void(const std::string&, int)> Callback() {
    return [self = shared_from_this()](const std::string& key, int code) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->reported_.emplace_back(key, code);
      self->cv_.notify_all();
    };
  }
  // The predicate is checked under the mutex before waiting, so a loss reported before this call
  // is not missed. False means the wait ran out.
  bool WaitForOne() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kLockWait, [&] { return !reported_.empty(); });
  }
  // Returns a copy taken under the mutex, because the callback may run on another thread while the
  // test reads.
  std::vector<std::pair<std::string, int>> reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int>> reported_;
};

// gtest builds a new fixture for each test, so the lease and key counts start from an empty
// server. The server is declared before the clients and is therefore destroyed after them.
class EtcdLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    holder_ = NewClient();
    other_ = NewClient();
  }
  std::shared_ptr<Client> NewClient() {
    auto client = Builder("etcd", etcd_.endpoint()).NewClient();
    EXPECT_NE(client, nullptr);
    return client;
  }
  // Lists the server's leases, not just those of holder_, so a lease taken by other_ shows up too.
  // holder_ must still be alive.
  std::vector<int64_t> LeaseIds() {
    std::vector<int64_t> ids;
    for (const auto& lease : holder_->Leases().Get().leases) ids.push_back(lease.id);
    return ids;
  }
  int KeysUnder(const std::string& prefix) {
    RangeResult range = holder_->kv()->Get(prefix, {OpOption::WithPrefix()}).Get();
    EXPECT_TRUE(range.error.Ok()) << range.error;
    return static_cast<int>(range.kvs.size());
  }

  testing::EtcdServer etcd_;
  std::shared_ptr<Client> holder_;
  std::shared_ptr<Client> other_;
};

TEST_F(EtcdLockTest, TheLoserTimesOutAndUnlockLeavesNoKeyBehind) {
  LockResult held = holder_->AcquireLock("/lock/x", 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  // rfind with position 0 is a starts-with test: the key is the lock name, a slash and a suffix of
  // its own.
  EXPECT_EQ(held.key.string().rfind("/lock/x/", 0), 0u) << held.key.string();
  const std::vector<int64_t> before = LeaseIds();
  ASSERT_EQ(before.size(), 1u);

  LockResult lost = other_->AcquireLock("/lock/x", 2, nullptr).Get();
  EXPECT_EQ(lost.error.Code(), kLockTimeout);
  EXPECT_EQ(std::string(lost.error.Message()), "The lock was not obtained within the ttl time, please try again.");
  EXPECT_TRUE(lost.key.empty());
  // The loser's lease went with its attempt.
  EXPECT_EQ(LeaseIds(), before);

  EXPECT_TRUE(holder_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(KeysUnder("/lock/x"), 0);
  EXPECT_TRUE(LeaseIds().empty());

  // etcd queues lock attempts by the keys under the name, so a key left by the earlier attempt
  // would make this one wait behind it.
  LockResult next = other_->AcquireLock("/lock/x", 5, nullptr).Get();
  ASSERT_TRUE(next.error.Ok()) << next.error;
  EXPECT_TRUE(other_->Unlock(next.key).Get().error.Ok());
  EXPECT_EQ(KeysUnder("/lock/x"), 0);
}

TEST_F(EtcdLockTest, AKeyWithAZeroByteIsLockedWholeAndItsLossReportedOnce) {
  // The length is needed: 7 bytes of "/lock/a", the zero byte and 'b' make 9. Without it the
  // string would stop at the zero byte.
  const std::string name("/lock/a\0b", 9);
  auto losses = std::make_shared<Losses>();
  LockResult held = holder_->AcquireLock(Bytes(name), 10, losses->Callback()).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  EXPECT_EQ(held.key.string().rfind(name + "/", 0), 0u);
  // A lock on the name cut at its zero byte is another lock.
  LockResult other = other_->AcquireLock("/lock/a", 2, nullptr).Get();
  ASSERT_TRUE(other.error.Ok()) << other.error;

  // The lease ends on the server: the lock is lost.
  RangeResult lock_record = holder_->kv()->Get(held.key).Get();
  ASSERT_EQ(lock_record.kvs.size(), 1u);
  // The key's record carries the lease that holds the lock. Revoking it through the other client
  // means holder_ has to learn of the loss from the server.
  ASSERT_TRUE(other_->Revoke(lock_record.kvs[0].lease).Get().error.Ok());
  ASSERT_TRUE(losses->WaitForOne());
  auto reported = losses->reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, held.key.string());
  EXPECT_EQ(reported[0].second, kLockLeaseExpired);
  // The lock on "/lock/a" is still held, but its key continues with a slash where this prefix has
  // a zero byte, so it is not counted.
  EXPECT_EQ(KeysUnder(name), 0);

  // Nothing is held any more; etcd's answer is the result.
  EXPECT_TRUE(holder_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(losses->reported().size(), 1u);
}

TEST_F(EtcdLockTest, DestroyingTheClientEndsAWaitingAcquisitionAndRevokesItsLease) {
  LockResult held = holder_->AcquireLock("/lock/x", 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  // The 60 second ttl outlasts the polling below, so the attempt cannot end by its own timeout
  // before the client is destroyed.
  auto waiting = other_->AcquireLock("/lock/x", 60, nullptr);
  // etcd shows the waiter's key once its lock request waits.
  for (auto deadline = std::chrono::steady_clock::now() + kLockWait;
       KeysUnder("/lock/x") < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(KeysUnder("/lock/x"), 2);
  ASSERT_EQ(LeaseIds().size(), 2u);

  other_.reset();
  LockResult ended = waiting.Get();
  EXPECT_EQ(ended.error.Code(), 1) << ended.error;  // CANCELLED
  ASSERT_EQ(LeaseIds().size(), 1u);
  EXPECT_EQ(KeysUnder("/lock/x"), 1);
}

TEST(LockShutdownTest, AnAcquisitionWhoseGrantOutlivesTheLockComponentEndsWithAnError) {
  testing::FakeLease leases;
  testing::FakeEtcd fake(false, {&leases});
  auto client = Builder("etcd", fake.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  // Must come before AcquireLock, so that the acquisition stops at its lease grant. Waiting for
  // the held grant then makes sure the request has reached the server before the client goes.
  leases.HoldGrants(true);
  auto pending = client->AcquireLock("/lock/late", 5, [](const std::string&, int) { ADD_FAILURE(); });
  ASSERT_TRUE(leases.WaitForHeldGrant(kLockWait));
  // The lock component goes first; the grant's answer comes while the lease
  // component shuts down.
  client.reset();
  LockResult ended = pending.Get();
  EXPECT_TRUE(ended.error.HasError());
  EXPECT_EQ(leases.revokes(), 0);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
