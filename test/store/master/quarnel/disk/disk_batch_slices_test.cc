// Registration and bootstrap batches worked in slices of the update thread,
// and the bound on the entries of every storage node's batch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_test_support.h"
#include "quarnel.pb.h"
#include "store/master/quarnel/disk/disk_batch_limits.h"
#include "store/master/quarnel/topology/topology_save.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// Entry k * kSlice of a batch opens its slice k + 1, which is how the entries below are placed in
// a chosen slice. It is an int so that it mixes with the signed counts of the tests.
constexpr int kSlice = kEntriesPerSlice;

::store::RegisterDiskRequest Entry(const std::string& uuid, uint64_t disk_id = 0,
                                   const std::string& wwn = "wwn-1", uint64_t bucket_id = 0) {
  ::store::RegisterDiskRequest req = NodeRecord(uuid, disk_id, wwn);
  req.set_bucket_id(bucket_id);
  req.set_host_name("h1");
  return req;
}

// A full batch whose entries meet entries of earlier slices: new vdisks, a
// uuid and a disk id asked for again, a disk id another uuid holds, another
// cluster's WWN, ids named by the node and allocated after them.
std::vector<::store::RegisterDiskRequest> CrossSliceEntries() {
  // The first slice is all new vdisks on an empty cluster, so "uN" gets disk id N + 1: u10 has 11,
  // u20 has 21, u30 has 31. The replaced entries and the answers expected of them rest on this
  // numbering.
  std::vector<::store::RegisterDiskRequest> entries;
  for (size_t i = 0; i < kMaxBatchEntries; ++i) {
    entries.push_back(Entry("u" + std::to_string(i)));
  }
  entries[kSlice + 5] = Entry("u10");                 // a uuid of slice 1 again: its id
  entries[2 * kSlice] = Entry("u11", 12);             // its own id, named
  entries[2 * kSlice + 1] = Entry("x1", 21);          // the id of u20
  entries[2 * kSlice + 2] = Entry("x2", 5, "wwn-2");  // another cluster
  // Names both its disk id and its bucket id, far above those allocated so far, so the stored id
  // maxima must jump in the middle of the batch.
  entries[3 * kSlice] = Entry("x3", 100000, "wwn-1", 200000);
  entries[3 * kSlice + 1] = Entry("u30", 100001);     // a known uuid under a new id
  entries[3 * kSlice + 2] = Entry("u4095-early");     // allocated after the named ids
  entries[kMaxBatchEntries - 1] = Entry("x3");        // the named one, asked for by uuid
  return entries;
}

// Puts every checked field of an ack in one string, so that whole answers can be compared between
// the two worlds; a refused entry shows disk id 0.
std::string Answer(const ::store::RegisterDiskAck& ack) {
  return ack.disk_uuid() + " " + std::to_string(ack.disk_id()) + " " + ack.qn_wwn() + " " +
         (ack.success() ? "ok" : "refused") + " " + ack.reason();
}

// Works the same entries twice, in two fresh worlds: one by one as the reference, then as one
// batch. Slicing must change neither an answer nor the ids left in the store, only the number of
// writes.
TEST(DiskBatchSlicesTest, ASlicedBatchAnswersAsItsEntriesOneByOne) {
  const std::vector<::store::RegisterDiskRequest> entries = CrossSliceEntries();

  // The reference: each entry a batch of its own (a single task each). One
  // node's address holds the whole batch here.
  DiskWorld single;
  single.Start();
  single.topology.wrapper.set_address_share(kMaxBatchEntries);
  std::vector<std::string> expected;
  // The store's revision grows with its writes, so the difference between two readings is used as
  // the count of writes in between.
  const int64_t single_start = single.topology.store().revision();
  for (const auto& entry : entries) {
    RegisterBatch reg;
    *reg.request.add_reqs() = entry;
    single.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
    // A batch of one entry is finished before the handler returns; the ack read next exists only
    // because of that.
    ASSERT_TRUE(reg.answered());
    expected.push_back(Answer(reg.ack.acks(0)));
  }
  const int64_t single_writes = single.topology.store().revision() - single_start;
  // The cases the batch was built for.
  EXPECT_EQ(expected[kSlice + 5], "u10 11 wwn-1 ok Success");
  EXPECT_EQ(expected[2 * kSlice], "u11 12 wwn-1 ok Success");
  // x1 asks for 21, which u20 took in the first slice (20 + 1), so the refusal shows that a later
  // slice sees the ids of an earlier one.
  EXPECT_EQ(expected[2 * kSlice + 1],
            "x1 0 wwn-1 refused Disk ID 21 has been assigned to another vdisk: u20");
  // The WWN in the answer is the cluster's own, wwn-1, and not the wwn-2 that the entry sent.
  EXPECT_EQ(expected[2 * kSlice + 2],
            "x2 0 wwn-1 refused Current Vdisk may belong to another quarnel:wwn-1");
  EXPECT_EQ(expected[3 * kSlice], "x3 100000 wwn-1 ok Success");
  // Entry 30 gave u30 the id 31; a known uuid keeps its id, and naming another one is refused
  // rather than applied.
  EXPECT_EQ(expected[3 * kSlice + 1],
            "u30 0 wwn-1 refused Disk with UUID u30 has been allcated disk ID: 31");
  EXPECT_EQ(expected[kMaxBatchEntries - 1], "x3 100000 wwn-1 ok Success");

  // The whole batch, started inside an update-thread task: its slices after
  // the first queue behind it.
  DiskWorld sliced;
  sliced.Start();
  sliced.topology.wrapper.set_address_share(kMaxBatchEntries);
  const int64_t sliced_start = sliced.topology.store().revision();
  const size_t tasks_before = sliced.topology.update.ran();
  RegisterBatch reg;
  for (const auto& entry : entries) *reg.request.add_reqs() = entry;
  // Submit returns once the queue has drained, so the batch is complete on the next line. Inside
  // the task it must still be open, since the later slices cannot run before this task ends.
  ASSERT_TRUE(sliced.topology.update.Submit([&] {
    sliced.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
    EXPECT_FALSE(reg.answered()) << "one task registered the whole batch";
  }));
  ASSERT_TRUE(reg.answered());
  // Counts each task run since the reading above, the submitted one included, hence a lower bound
  // and not an exact number.
  const size_t slices = sliced.topology.update.ran() - tasks_before;
  EXPECT_GE(slices, kMaxBatchEntries / kSlice);
  std::vector<std::string> answers;
  for (const auto& ack : reg.ack.acks()) answers.push_back(Answer(ack));
  EXPECT_EQ(answers, expected);
  // Equal maxima mean that both worlds would go on allocating from the same ids.
  EXPECT_EQ(sliced.topology.store().Get(TopologySave::kMaxIdKey),
            single.topology.store().Get(TopologySave::kMaxIdKey));
  // One write of the id maxima per new vdisk one by one; at most two per
  // slice here.
  const int64_t sliced_writes = sliced.topology.store().revision() - sliced_start;
  // All but six entries of the batch register a new vdisk (u10, u11 and the last x3 are known by
  // then; x1, x2 and u30 are refused), so the single run comes close to one write per entry.
  EXPECT_GT(single_writes, 4000);
  EXPECT_LE(sliced_writes, 2 * static_cast<int64_t>(slices));
}

// Starts two full batches in one task and looks at both from a liveness task queued behind them.
// The look must find the first batch partly done and the second not begun.
TEST(DiskBatchSlicesTest, LivenessCallsRunBetweenTheSlicesOfOneBatchAtATime) {
  DiskWorld world;
  world.Start();
  world.topology.wrapper.set_address_share(kMaxBatchEntries);  // each batch one node's
  RegisterBatch first, second;
  for (size_t i = 0; i < kMaxBatchEntries; ++i) {
    *first.request.add_reqs() = Entry("a" + std::to_string(i));
    *second.request.add_reqs() = Entry("b" + std::to_string(i));
  }
  // Counts successes and not acks, so that it also holds in the middle of a batch, whether or not
  // acks are already laid out for entries still to come.
  auto registered = [](const RegisterBatch& batch) {
    int count = 0;
    for (const auto& ack : batch.ack.acks()) count += ack.success() ? 1 : 0;
    return count;
  };
  auto& update = world.topology.update;
  // The start values fail the checks below if the inner task never runs: -1 is neither above 0 nor
  // equal to 0, and the flag starts as true where false is expected.
  int first_when_beat = -1;
  int second_when_beat = -1;
  bool answered_when_beat = true;
  ASSERT_TRUE(update.SubmitLiveness([&] {
    world.manager().HandleRegisterRequest(&first.request, &first.ack, &first.done, "127.0.0.5:1");
    world.manager().HandleRegisterRequest(&second.request, &second.ack, &second.done,
                                          "127.0.0.6:1");
    // A heartbeat arriving now waits for one slice, not for both batches.
    update.SubmitLiveness([&] {
      answered_when_beat = first.answered();
      first_when_beat = registered(first);
      second_when_beat = registered(second);
    });
  }));
  ASSERT_TRUE(first.answered());
  ASSERT_TRUE(second.answered());
  EXPECT_FALSE(answered_when_beat);
  // Above 0, because the first slice ran within the handler's call; below the full batch, because
  // the rest had to queue and the liveness task came before its end.
  EXPECT_GT(first_when_beat, 0);
  EXPECT_LT(first_when_beat, static_cast<int>(kMaxBatchEntries));
  // The second batch waits for the whole of the first, not just for its first slice.
  EXPECT_EQ(second_when_beat, 0);
  EXPECT_EQ(registered(first), static_cast<int>(kMaxBatchEntries));
  EXPECT_EQ(registered(second), static_cast<int>(kMaxBatchEntries));
}

TEST(DiskBatchSlicesTest, ABootstrapBatchOfNewDisksIsPostedInSlices) {
  DiskWorld world;
  world.Start();
  BootstrapBatch boot;
  for (size_t i = 0; i < kMaxBatchEntries; ++i) {
    // The vdisks are registered beforehand, so the bootstrap meets ids the topology knows, while
    // the disk manager has no disk for them yet.
    AddBootstrap(&boot, world.topology.Register("u" + std::to_string(i)), 1);
  }
  auto& update = world.topology.update;
  // Stays 0, and fails the first check below, if the liveness task never runs.
  size_t disks_when_beat = 0;
  ASSERT_TRUE(update.SubmitLiveness([&] {
    world.Bootstrap(&boot);
    update.SubmitLiveness([&] { disks_when_beat = world.manager().disks().size(); });
  }));
  EXPECT_GT(disks_when_beat, 0u);
  EXPECT_LT(disks_when_beat, kMaxBatchEntries);
  EXPECT_EQ(world.manager().disks().size(), kMaxBatchEntries);
  // The disks are all present before this pass; the answers are read only after it.
  world.Pass();
  ASSERT_TRUE(boot.answered());
  for (const auto& ack : boot.ack.ack()) ASSERT_EQ(AnswerText(ack), "ok");
}

TEST(DiskBatchSlicesTest, AStoppedPoolAnswersEveryBatchLeft) {
  DiskWorld world;
  world.Start();
  RegisterBatch first, second;
  for (size_t i = 0; i < kMaxBatchEntries; ++i) {
    *first.request.add_reqs() = Entry("a" + std::to_string(i));
    *second.request.add_reqs() = Entry("b" + std::to_string(i));
  }
  auto& update = world.topology.update;
  ASSERT_TRUE(update.SubmitLiveness([&] {
    world.manager().HandleRegisterRequest(&first.request, &first.ack, &first.done, "127.0.0.5:1");
    world.manager().HandleRegisterRequest(&second.request, &second.ack, &second.done,
                                          "127.0.0.6:1");
    // Set in the same task, after the first slice of the first batch and before the second batch
    // has begun. Slices submitted from here on are refused, and the batches must then answer their
    // remaining entries instead of leaving the callers waiting.
    update.RefuseWith(QuarnelUpdate::Refusal::kStopped);
  }));
  // Lifts the refusal; the answers checked below were given while it held.
  update.RefuseWith(std::nullopt);
  ASSERT_TRUE(first.answered());
  ASSERT_TRUE(second.answered());
  // Work done before the stop stands: entry 0 keeps its success while the last entry of the same
  // batch is refused. Where between them the batch stopped is left open.
  EXPECT_TRUE(first.ack.acks(0).success());
  const std::string reason = "not registered: the master stopped the batch (stopped)";
  EXPECT_EQ(AnswerText(first.ack.acks(kMaxBatchEntries - 1)), reason);
  // No slice of the second batch ran, so even its first entry carries the reason.
  for (const auto& ack : second.ack.acks()) ASSERT_EQ(AnswerText(ack), reason);
}

TEST(DiskBatchSlicesTest, ABatchOverTheBoundIsRefusedWholeAndChangesNothing) {
  DiskWorld world;
  world.Start();
  world.topology.wrapper.set_address_share(kMaxBatchEntries);  // the batch is one node's
  RegisterBatch empty;
  // A batch without entries must still run its closure, or the node would wait for an answer.
  world.manager().HandleRegisterRequest(&empty.request, &empty.ack, &empty.done, "127.0.0.5:1");
  ASSERT_TRUE(empty.answered());
  EXPECT_EQ(empty.ack.acks_size(), 0);

  const uint32_t known = world.topology.Register("known");
  // Read after "known" is registered, since that registration moves the maxima itself.
  const std::string maxima = world.topology.store().Get(TopologySave::kMaxIdKey);
  const size_t n = kMaxBatchEntries + 1;
  const std::string reason = OversizedBatchReason(n);
  EXPECT_NE(reason.find(std::to_string(kMaxBatchEntries)), std::string::npos) << reason;

  RegisterBatch reg;
  for (size_t i = 0; i < n; ++i) *reg.request.add_reqs() = Entry("n" + std::to_string(i));
  *reg.request.mutable_reqs(0) = Entry("known", known);
  world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
  ASSERT_TRUE(reg.answered());
  ASSERT_EQ(reg.ack.acks_size(), static_cast<int>(n));
  // Entry 0 names a registered vdisk with its right id and would succeed in a smaller batch; here
  // it is refused like the others and shows id 0.
  for (int i = 0; i < reg.ack.acks_size(); ++i) {
    EXPECT_EQ(reg.ack.acks(i).disk_uuid(), reg.request.reqs(i).disk_uuid());
    EXPECT_EQ(reg.ack.acks(i).disk_id(), 0u);
    ASSERT_EQ(AnswerText(reg.ack.acks(i)), reason);
  }
  // FindVdisk gives 0 for a uuid that is not registered.
  EXPECT_EQ(world.topology.wrapper.FindVdisk("n1"), 0u);
  EXPECT_EQ(world.topology.store().Get(TopologySave::kMaxIdKey), maxima);

  // Heartbeats and bootstraps alike: every entry refused, no disk touched.
  HeartbeatBatch beat;
  BootstrapBatch boot;
  for (size_t i = 0; i < n; ++i) {
    AddHeartbeat(&beat, known, 1);
    AddBootstrap(&boot, known, 1);
  }
  world.Heartbeat(&beat);
  world.Bootstrap(&boot);
  ASSERT_TRUE(beat.answered());
  ASSERT_TRUE(boot.answered());
  ASSERT_EQ(beat.ack.ack_size(), static_cast<int>(n));
  ASSERT_EQ(boot.ack.ack_size(), static_cast<int>(n));
  for (int i = 0; i < static_cast<int>(n); ++i) {
    ASSERT_EQ(AnswerText(beat.ack.ack(i)), reason);
    // Unlike a registration ack, a refused heartbeat ack still names the disk it was sent for.
    ASSERT_EQ(beat.ack.ack(i).disk_id(), known);
    ASSERT_EQ(AnswerText(boot.ack.ack(i)), reason);
    ASSERT_EQ(boot.ack.ack(i).session_id(), 0u);
  }
  EXPECT_TRUE(world.manager().disks().empty());

  // A down check past the bound shortens nothing; at the bound it does.
  const uint64_t session = world.BringUp(known);
  ::store::VDisksCheckDownRequest check;
  // The same vdisk is repeated, so the bound is on entries and not on distinct vdisks.
  for (size_t i = 0; i < n; ++i) {
    auto* info = check.add_vdisks_check_info();
    info->set_vdisk_id(known);
    info->set_session_id(session);
  }
  world.manager().CheckDisksDown(check, "127.0.0.5:1");
  // The disk still has its timeout of 12000 ms; with one entry fewer the same check cuts it to
  // 3000 ms.
  EXPECT_EQ(world.manager().FindDisk(known)->hb_timeout_ms(), 12000u);
  check.mutable_vdisks_check_info()->RemoveLast();
  world.manager().CheckDisksDown(check, "127.0.0.5:1");
  EXPECT_EQ(world.manager().FindDisk(known)->hb_timeout_ms(), 3000u);

  // At the bound, a batch is worked as ever.
  reg.request.mutable_reqs()->RemoveLast();
  // The batch object is used again, so the old acks and the completion count are cleared;
  // otherwise the checks below could read the refusals of the first call.
  reg.ack.Clear();
  reg.completions = 0;
  world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
  ASSERT_TRUE(reg.answered());
  for (const auto& ack : reg.ack.acks()) ASSERT_TRUE(ack.success()) << Answer(ack);
}

// Sends one request three times. Each beat registers the next kMaxHeartbeatRegistrations vdisks,
// so those already registered do not use up the allowance, and the third beat reaches the last of
// them.
TEST(DiskBatchSlicesTest, AHeartbeatBatchRegistersAFewNewVdisksAtATime) {
  DiskWorld world;
  world.Start();
  const int n = 3 * kMaxHeartbeatRegistrations;
  HeartbeatBatch beat;
  for (int i = 0; i < n; ++i) {
    // The ids belong to no vdisk of this fresh world, so each entry depends on the registration
    // record it carries.
    AddHeartbeat(&beat, 1000 + i, 1);
    *beat.request.mutable_req(i)->mutable_register_info() = Entry("hb" + std::to_string(i));
  }
  auto registered = [&] {
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
      count += world.topology.wrapper.FindVdisk("hb" + std::to_string(i)) != 0 ? 1 : 0;
    }
    return count;
  };
  for (size_t beats = 1; beats <= 3; ++beats) {
    // Only the request is copied; each beat needs an ack and a closure of its own.
    HeartbeatBatch again;
    again.request = beat.request;
    world.Heartbeat(&again);
    ASSERT_TRUE(again.answered());
    // Entries beyond the allowance are answered too, though their vdisks are not registered yet.
    EXPECT_EQ(again.ack.ack_size(), n);
    EXPECT_EQ(registered(), beats * kMaxHeartbeatRegistrations);
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
