// Every counter dump of a varied store, text and JSON, fixed by its size and
// digest: the dumps are read by scripts, so their bytes stay as they are
// however they are written.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "seeded_text_support.h"

namespace dovex::orvo::store::qn::testing {
namespace {

using dovex::orvo::testing::ExpectFixedTexts;
using Params = QuarnelCounter::CommandParams;

// A disk's report with every figure set, from `base` on.
::store::DiskInfoCount FullDiskReport(uint32_t disk_id, uint64_t base) {
  ::store::DiskInfoCount disk = DiskReport(disk_id, 1000 * base, 300 * base + 7);
  // The modulo keeps the rate below 100 whatever `base` a caller passes.
  disk.set_cpu_rate(base % 100);
  // The shift is done in 64 bits, so base 3 gives 3145728 here and 4194304 for the read rate, and
  // a mix-up of the two would show.
  disk.set_write_rate(base << 20);
  disk.set_write_iops(base * 3);
  disk.set_write_lat(base + 11);
  disk.set_write_op_length_avg(4096 + base);
  disk.set_read_rate((base + 1) << 20);
  disk.set_read_iops(base * 5);
  disk.set_read_lat(base + 13);
  disk.set_read_op_length_avg(65536);
  disk.set_small_threshold(4096);
  // Each mutable accessor returns a pointer into `disk` and creates the sub-message, so the loop
  // fills the report itself. All four stats get the same figures: base 2 gives bw 14, iops 4 and
  // lat 3.
  for (::store::IOStat* stat : {disk.mutable_veldra_write(), disk.mutable_veldra_read(),
                                disk.mutable_backend_write(), disk.mutable_backend_read()}) {
    stat->set_bw(base * 7);
    stat->set_iops(base * 2);
    stat->set_lat(base + 1);
    stat->set_size(131072);
  }
  SetAllLatencySets(&disk, base);
  return disk;
}

// Builds one fixed world in the constructor, which the dumps then only read. The names, figures
// and order of calls here all feed the stored digests, so any change to them changes the expected
// texts.
class CounterDumpBytesTest : public ::testing::Test {
 protected:
  CounterDumpBytesTest() {
    world_.pools.pools[1] = {"p1", 1, 2};
    // Tab, quote and backslash need escaping in JSON but not in text. The lookup by name in the
    // test repeats this literal and has to match it byte for byte.
    world_.pools.pools[7] = {"tab\tquote\"slash/back\\", 1, 1};
    // The two escaped bytes are the UTF-8 form of an accented e, which covers a name outside
    // ASCII.
    world_.pools.pools[200] = {"caf\xC3\xA9", 3, 1};
    // A second root gives the topology dumps more than one block; disks 4 and 5 go under its host.
    const uint32_t root2 = world_.topology.AddRoot("r2", kBucketHost);
    const uint32_t host2 = world_.topology.AddHost("h2", root2, kBucketRoot);
    for (int i = 0; i < 4; ++i) disks_.push_back(world_.AddDisk("d" + std::to_string(i)));
    for (int i = 4; i < 6; ++i) {
      disks_.push_back(world_.AddDisk("d" + std::to_string(i), host2));
    }
    // Disks 2, 3 and 5 get no state, so the dumps also cover disks whose status cannot be looked
    // up.
    world_.topology.disks.states = {{disks_[0], DiskUp}, {disks_[1], DiskDown},
                                    {disks_[4], DiskUp}};
    // Two rounds of reports a minute apart, so that histories hold values.
    for (uint64_t round = 1; round <= 2; ++round) {
      std::vector<::store::DiskInfoCount> reports;
      for (size_t i = 0; i < disks_.size(); ++i) {
        // The base differs for every disk and round, as round stays below 10: disk index 3 in
        // round 2 gets 32.
        reports.push_back(FullDiskReport(disks_[i], 10 * i + round));
      }
      world_.ReportDisks(reports);
      // The pool id sits above the low 24 bits. The u suffix matters for pool 200, since 200 << 24
      // does not fit a signed 32-bit int.
      world_.ReportPgs({PgReport((1u << 24) | 3, 1, 4096 * round, 7 * round, round),
                        PgReport((1u << 24) | 9, 1, 1 << 20, 1, 2),
                        PgReport((7u << 24) | 0, 1, 12345, 0, 3),
                        PgReport((200u << 24) | 5, 3, 99 * round)});
      // The pass runs before the clock moves, so each round is calculated at the time of its own
      // reports.
      world_.counter.CalculateCounter();
      world_.Advance(60);
    }
    ::store::DiskSmartInfo smart = SmartReport(disks_[2], "SN\"2");
    // Only sensors 1 and 8 are set, leaving a gap between them.
    smart.mutable_smart_log()->set_temp_sensor_1(31);
    smart.mutable_smart_log()->set_temp_sensor_8(44);
    smart.mutable_smart_log()->set_temperature(305);
    smart.mutable_smart_log()->set_media_errors("0x10");
    // One bare record and one filled record, the latter with a quote in its serial number for JSON
    // to escape.
    world_.ReportSmart({SmartReport(disks_[0], "SN0"), smart});
    world_.ReportConns(inet_addr("10.0.0.3"), {Conn(7, inet_addr("10.0.0.1"), 9000,
                                                    inet_addr("10.0.0.2"), 80),
                                               Conn(8, inet_addr("10.0.0.1"), 9001,
                                                    inet_addr("10.0.0.2"), 81)});
    world_.ReportConns(inet_addr("10.0.0.4"),
                       {Conn(9, inet_addr("10.0.0.2"), 1, inet_addr("10.0.0.1"), 2)});
  }

  // `params` is taken by value because the dumps want a non-const reference, which a temporary
  // could not bind to.
  std::string Dump(void (QuarnelCounter::*dump)(Params&, std::shared_ptr<RpcContext>),
                   Params params = {}) {
    return Answer([&](std::shared_ptr<RpcContext> ctx) { (world_.counter.*dump)(params, ctx); });
  }
  // The SMART dumps with their records' reception times (the wall clock's)
  // shown as "<time>".
  std::string SmartDump(uint32_t disk_id, bool json) {
    std::string text = Answer([&](std::shared_ptr<RpcContext> ctx) {
      json ? world_.counter.DumpSmartInfoJson(disk_id, ctx)
           : world_.counter.DumpSmartInfo(disk_id, ctx);
    });
    for (const auto& [id, smart] : world_.counter.smart_counts()) {
      // A copy, since the JSON case rewrites it below.
      std::string when = smart.update_time;
      if (json && !when.empty() && when.back() == '\n') {
        when = when.substr(0, when.size() - 1) + "\\n";  // as JSON escapes it
      }
      // The check for an empty time is needed: an empty string is found at every position, so the
      // loop would insert forever. In text the time includes its own line end, so that goes too
      // and the next field follows "<time>" directly.
      for (size_t at = text.find(when); !when.empty() && at != std::string::npos;
           at = text.find(when, at)) {
        text.replace(at, when.size(), "<time>");
      }
    }
    return text;
  }

  CounterWorld world_;
  // Ids in the order of creation, so disks_[4] is the disk named d4.
  std::vector<uint32_t> disks_;
};

TEST_F(CounterDumpBytesTest, EveryDumpKeepsItsBytes) {
  // Two disks out of id order, a token that is no number, and an empty last token from the
  // trailing comma.
  const std::string some = std::to_string(disks_[4]) + "," + std::to_string(disks_[1]) + ",x,";
  ExpectFixedTexts(QUARNEL_FIXED_TEXTS_DIR, {
      {"pool text", [&] { return Dump(&QuarnelCounter::DumpPoolCounter); }},
      {"pool text by name",
       [&] { return Dump(&QuarnelCounter::DumpPoolCounter, {{"name", "caf\xC3\xA9"}}); }},
      {"pool json", [&] { return Dump(&QuarnelCounter::DumpPoolCounterJson); }},
      {"pool json by name",
       [&] {
         return Dump(&QuarnelCounter::DumpPoolCounterJson, {{"name", "tab\tquote\"slash/back\\"}});
       }},
      {"disk text", [&] { return Dump(&QuarnelCounter::DumpDiskCounter); }},
      {"disk text listed",
       [&] { return Dump(&QuarnelCounter::DumpDiskCounter, {{"diskid", some}}); }},
      {"disk json", [&] { return Dump(&QuarnelCounter::DumpDiskCounterJson); }},
      {"disk json listed",
       [&] { return Dump(&QuarnelCounter::DumpDiskCounterJson, {{"diskid", some}}); }},
      {"topo text",
       [&] {
         // The topology dumps take no params, so they do not fit the pointer type of Dump.
         return Answer(
             [&](std::shared_ptr<RpcContext> ctx) { world_.counter.DumpTopoCounter(ctx); });
       }},
      {"topo json",
       [&] {
         return Answer(
             [&](std::shared_ptr<RpcContext> ctx) { world_.counter.DumpTopoCounterJson(ctx); });
       }},
      {"conn text", [&] { return Dump(&QuarnelCounter::DumpConnCounter); }},
      {"conn json", [&] { return Dump(&QuarnelCounter::DumpConnCounter, {{"format", "json"}}); }},
      {"smart text one", [&] { return SmartDump(disks_[2], false); }},
      {"smart text", [&] { return SmartDump(0, false); }},
      {"smart json one", [&] { return SmartDump(disks_[2], true); }},
      {"smart json", [&] { return SmartDump(0, true); }},
      {"vdisk pg json",
       [&] {
         return Answer([&](std::shared_ptr<RpcContext> ctx) {
           // PG 1.4 was never reported, so the dump also covers a PG without a record.
           world_.counter.DumpALLPgInfoInDiskJson(disks_[3], {(1u << 24) | 3, (7u << 24) | 0,
                                                              (1u << 24) | 4},
                                                  ctx);
         });
       }},
  });
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
