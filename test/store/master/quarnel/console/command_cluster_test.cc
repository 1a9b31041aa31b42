// The cluster control commands and "pool pg expand": their help texts,
// strict numbers, what they set on the balance pass, and the leader inquiry
// answered from the store's completion rather than on the update thread.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "pool_world.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/election/quarnel_election.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::ConsoleCall;
using testing::Execute;

// An election whose leader inquiry the test answers when it wants.
class HeldLeaderSource : public LeaderSource {
 public:
  // Parks the callback instead of answering, so a "leader inquiry" call stays open until the test
  // invokes the matching entry of pending. Passing an empty string there plays a store that could
  // name no leader.
  void InquireLeaderAsync(std::function<void(std::string leader)> done) override {
    pending.push_back(std::move(done));
  }
  std::string ClusterWwn() const override { return "wwn-7"; }

  // Callbacks in the order the inquiries were made. Entries stay in place after they are invoked,
  // so an index keeps pointing at the same console call.
  std::vector<std::function<void(std::string)>> pending;
};

// Runs commands through a handle wired to the same balance pass, topology and leader source that
// the tests read directly, so a test can compare the answer with the state the command left
// behind.
class ClusterCommandTest : public ::testing::Test {
 protected:
  ClusterCommandTest()
      : balance_(BalanceSetup()),
        handle_(common::SecretOptions::Product(), &world_.topology, &world_.disks, &balance_,
                &leader_) {}

  // Runs inside the constructor's initializer list, before balance_ exists, so it may use world_
  // but none of the members declared after it. The setup points into world_.
  BalancePolicy::Setup BalanceSetup() {
    BalancePolicy::Setup setup;
    setup.env = world_.env();
    setup.pools = &world_.pools;
    setup.topology = world_.topology.GetTopo();
    return setup;
  }
  std::string Run(const std::vector<std::string>& words) { return Execute(handle_, words); }

  // The order of these members matters: balance_ is built from world_, and handle_ takes the
  // addresses of all the others. Destruction runs in reverse, so the handle goes before anything
  // it was given.
  dovex::orvo::testing::PoolWorld world_;
  BalancePolicy balance_;
  HeldLeaderSource leader_;
  CommandHandle handle_;
};

// A help flag wins over the other options: "--root_num=x" and "--switch=bad" would be refused by
// themselves, yet here they still get the help text.
TEST_F(ClusterCommandTest, HelpTexts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"leader", "inquiry", "--help"}, "cmd: leader inquiry {--format=json}"},
      {{"autobuild", "-h", "--root_num=x"}, "cmd: autobuild <--root_num=int(>=1)> <--rack_num=int>"},
      {{"auto", "balance", "--help", "--switch=bad"},
       "cmd: auto balance {--switch=on|off} {--expand_pg=true|false} "
       "{--single_migration_pg_num=int}"},
      {{"reliability", "improve", "--help"}, "cmd: reliability improve <--switch=on|off>"},
      {{"pool", "pg", "expand", "--help"}, "cmd: pool pg expand <--pool_id=int>"},
      {{"pool", "delete", "--help"}, "cmd: pool delete <--name=pool_name> <--are_you_sure=yes>"},
  };
  for (const auto& [words, answer] : cases) {
    EXPECT_EQ(Run(words), answer) << ::testing::PrintToString(words);
  }
  EXPECT_TRUE(balance_.balance_switch());
}

TEST_F(ClusterCommandTest, AutoBalanceSetsEachKeyAtOnceAndRefusesLooseValues) {
  // With no key at all the command succeeds and changes nothing, so the three checks below read
  // the defaults that the refusals are later compared with.
  EXPECT_EQ(Run({"auto", "balance"}), "set success");
  EXPECT_EQ(balance_.max_migration_pg(), 10u);
  EXPECT_FALSE(balance_.is_expand());
  EXPECT_TRUE(balance_.balance_switch());

  // A number must be plain decimal digits that fit 32 unsigned bits: trailing letters, a leading
  // zero and a sign are refused. 4294967296 is 2^32, one too many, and the twenty-digit value does
  // not even fit 64 bits.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"auto", "balance", "--switch=ON"}, "parameter: switch is error"},
      {{"auto", "balance", "--expand_pg=True"}, "parameter: expand_pg is error"},
      {{"auto", "balance", "--single_migration_pg_num=7abc"},
       "parameter: single_migration_pg_num is error"},
      {{"auto", "balance", "--single_migration_pg_num=07"},
       "parameter: single_migration_pg_num is error"},
      {{"auto", "balance", "--single_migration_pg_num=-1"},
       "parameter: single_migration_pg_num is error"},
      {{"auto", "balance", "--single_migration_pg_num=4294967296"},
       "parameter: single_migration_pg_num is error"},
      {{"auto", "balance", "--single_migration_pg_num=99999999999999999999"},
       "parameter: single_migration_pg_num is error"},
      {{"auto", "balance", "--switch=off", "--speed=1"}, "parameter: speed is not exist"},
  };
  for (const auto& [words, answer] : refused) {
    EXPECT_EQ(Run(words), answer) << ::testing::PrintToString(words);
  }
  EXPECT_EQ(balance_.max_migration_pg(), 10u);
  // The last refused case puts a valid "--switch=off" before the unknown key. The switch is still
  // on, so options are not simply applied from left to right until one fails.
  EXPECT_TRUE(balance_.balance_switch());

  // Both ends of the range are taken: 4294967295 is 2^32 - 1, and a lone 0 is a number although
  // "07" is not.
  EXPECT_EQ(Run({"auto", "balance", "--single_migration_pg_num=4294967295"}), "set success");
  EXPECT_EQ(balance_.max_migration_pg(), 4294967295u);
  EXPECT_EQ(Run({"auto", "balance", "--single_migration_pg_num=0", "--switch=off"}), "set success");
  EXPECT_EQ(balance_.max_migration_pg(), 0u);
  EXPECT_FALSE(balance_.balance_switch());
  // A later refusal keeps what the earlier keys set.
  EXPECT_EQ(Run({"auto", "balance", "--expand_pg=true", "--switch=bad"}),
            "parameter: switch is error");
  EXPECT_TRUE(balance_.is_expand());
  EXPECT_EQ(Run({"auto", "balance", "--expand_pg=false", "--switch=on"}), "set success");
  EXPECT_FALSE(balance_.is_expand());
  EXPECT_TRUE(balance_.balance_switch());
}

TEST_F(ClusterCommandTest, ReliabilityImproveSwitchesTheMode) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"reliability", "improve"}, "need fill parameter: switch"},
      {{"reliability", "improve", "--switch=yes"}, "parameter: switch is error"},
      {{"reliability", "improve", "--on=1", "--switch=on"}, "parameter: on is not exist"},
  };
  for (const auto& [words, answer] : cases) {
    EXPECT_EQ(Run(words), answer) << ::testing::PrintToString(words);
  }
  // The third case carried a valid "--switch=on" beside the unknown key, so the mode still being
  // off shows that the refusal came before any change.
  EXPECT_FALSE(balance_.improve_reliably_switch());
  EXPECT_EQ(Run({"reliability", "improve", "--switch=on"}), "set success");
  EXPECT_TRUE(balance_.improve_reliably_switch());
  EXPECT_EQ(Run({"reliability", "improve", "--switch=off"}), "set success");
  EXPECT_FALSE(balance_.improve_reliably_switch());
}

// Values just past a type's range must be refused, not cut down to fit. 2147483648 is 2^31, one
// above the largest int; 4294967297 is 2^32 + 1 and would pass as 1 if truncated to 32 bits; 256
// would become 0 in 8 bits. Autobuild has separate answers for a missing option, a malformed
// number and a well-formed zero.
TEST_F(ClusterCommandTest, NumbersAreReadWhole) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"autobuild"}, "parameters are not complete, please see help."},
      {{"autobuild", "--root_num=1"}, "parameters are not complete, please see help."},
      {{"autobuild", "--root_num=01", "--rack_num=1"},
       "parameters values are invalid. please check."},
      {{"autobuild", "--root_num=1x", "--rack_num=1"},
       "parameters values are invalid. please check."},
      {{"autobuild", "--root_num=2147483648", "--rack_num=1"},
       "parameters values are invalid. please check."},
      {{"autobuild", "--root_num=1", "--rack_num=4294967297"},
       "parameters values are invalid. please check."},
      {{"autobuild", "--root_num=0", "--rack_num=1"}, "Please specify number of Root Number."},
      {{"pool", "pg", "expand"}, "Error: parameter(pool_id) is mandatory, please see help."},
      {{"pool", "pg", "expand", "--pool_id=7abc"}, "parameter: pool_id is error"},
      {{"pool", "pg", "expand", "--pool_id=256"}, "parameter: pool_id is error"},
      {{"pool", "pg", "expand", "--pool_id=4294967297"}, "parameter: pool_id is error"},
      {{"pool", "pg", "expand", "--pool_id=0"}, "parameter: pool_id is error"},
      {{"cdmap", "dump", "--pool_id=256"}, "Invalid param pool_id: 256\n"},
      // The read-only dump reads as a stream does and keeps the low 32 bits.
      {{"cdmap", "dump", "--pool_id=4294967297"}, "Pool_id(4294967297) don't exist.\n"},
  };
  // For the last case the low 32 bits of 4294967297 are 1, which passes the range check that stops
  // 256. The lookup then finds no pool 1, and the answer quotes the number as it was typed.
  for (const auto& [words, answer] : cases) {
    EXPECT_EQ(Run(words), answer) << ::testing::PrintToString(words);
  }
}

// Autobuild refuses options it does not know, as every other command does,
// and builds nothing then.
TEST_F(ClusterCommandTest, AutobuildRefusesUnknownOptions) {
  const size_t roots = world_.topo().CountBuckets(kBucketRoot);
  // The words "--=1", "--" and "-" all give an empty option name, which is why those answers have
  // two spaces in a row.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"autobuild", "--nosuch=1", "--root_num=1", "--rack_num=0"},
       "parameter: nosuch is not exist"},
      {{"autobuild", "--=1", "--root_num=1", "--rack_num=0"}, "parameter:  is not exist"},
      {{"autobuild", "--", "--root_num=1", "--rack_num=0"}, "parameter:  is not exist"},
      {{"autobuild", "-", "--root_num=1", "--rack_num=0"}, "parameter:  is not exist"},
  };
  for (const auto& [words, answer] : cases) {
    EXPECT_EQ(Run(words), answer) << ::testing::PrintToString(words);
  }
  EXPECT_EQ(world_.topo().CountBuckets(kBucketRoot), roots);
  // These are the options of the refused cases without the unknown one, so the refusals were due
  // to that option alone. Zero racks are allowed, and exactly one root is added.
  EXPECT_EQ(Run({"autobuild", "--root_num=1", "--rack_num=0"}), "Success");
  EXPECT_EQ(world_.topo().CountBuckets(kBucketRoot), roots + 1);
}

TEST_F(ClusterCommandTest, LeaderInquiryAnswersWhenTheStoreHasNamedTheLeader) {
  world_.AddRoot(2);  // ids move
  // The expected answers are built from the allocator's own maxima, so the test does not depend on
  // how many ids the world hands out.
  const uint32_t buckets = world_.topo().allocator().GetMaxBucketId();
  const uint32_t disks = world_.topo().allocator().GetMaxDiskId();
  ASSERT_GT(buckets, 0u);

  // The response and the completion counter live inside ConsoleCall, so each call must outlive the
  // callback that answers it. All four therefore stay in this scope until the end.
  ConsoleCall text({"leader", "inquiry"});
  handle_.ExecuteCommand(text.ctx());
  // The handler is done, the update thread free; the call waits for the store.
  EXPECT_EQ(text.completions(), 0);
  ConsoleCall json({"leader", "inquiry", "--format=json"});
  handle_.ExecuteCommand(json.ctx());
  ConsoleCall capital({"leader", "inquiry", "--format=JSON"});
  handle_.ExecuteCommand(capital.ctx());
  ConsoleCall unknown({"leader", "inquiry"});
  handle_.ExecuteCommand(unknown.ctx());
  // One inquiry per call, in the order executed: text, json, capital, unknown. The assertion must
  // stop the test on a mismatch, because the fixed indices below would run past the vector.
  ASSERT_EQ(leader_.pending.size(), 4u);

  for (size_t i = 0; i < 3; ++i) leader_.pending[i]("127.0.0.1:9210");
  leader_.pending[3]("");
  const std::string text_form = "Current Quarnel Leader: \t127.0.0.1:9210\nQuarnel WWN:\t\twwn-7"
                                "\nQuarnel Max Allocated Bucket ID:\t\t" +
                                std::to_string(buckets) +
                                "\nQuarnel Max Allocated Disk ID:\t\t" + std::to_string(disks);
  EXPECT_EQ(text.result(), text_form);
  // This command takes only lowercase "json" and answers "JSON" in text form. IsJsonFormat accepts
  // "JSON" too, so using that helper here would change the answer.
  EXPECT_EQ(capital.result(), text_form);
  EXPECT_EQ(json.result(), "{\n\t\"Current Quarnel Leader\": \"127.0.0.1:9210\",\n"
                           "\t\"Quarnel WWN:\": \"wwn-7\",\n"
                           "\t\"Quarnel Max Allocated Bucket ID:\": \"" +
                               std::to_string(buckets) + "\",\n"
                               "\t\"Quarnel Max Allocated Disk ID:\": \"" +
                               std::to_string(disks) + "\"\n}\n");
  EXPECT_EQ(unknown.result(), "Failed to inquiry Quarnel Leader.");
  for (const ConsoleCall* call : {&text, &json, &capital, &unknown}) {
    EXPECT_EQ(call->completions(), 1);
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
