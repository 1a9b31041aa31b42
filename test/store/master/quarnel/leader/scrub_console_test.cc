// The scrub commands of the console against a leader on a real etcd holding
// pushed scrub results: the result and task tables and their JSON rows, the
// help an operator reads, and the pool, PG and chunk ids the commands refuse
// or read.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "quarnel.pb.h"
#include "storage_node_client.h"
#include "leader_console_test.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

class ScrubConsoleTest : public LeaderConsoleTest {
 protected:
  void SetUp() override {
    LeaderConsoleTest::SetUp();
    if (IsSkipped()) return;
    // Booted disks send no heartbeats: nothing moves the PGs meanwhile.
    StartLeader({"qn_default_hb_msec=3600000"});
    if (HasFatalFailure()) return;
    std::string failure;
    ASSERT_TRUE(BuildBootedCluster(*leader_, 4, 3, &failure)) << failure;
    ASSERT_EQ(Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
              "add pool success");
  }

  // The first PG of pool 1 as stored: its 32-bit id and the vdisks of its
  // shards.
  static ::store::DBPGInfo FirstPG(uint32_t* pg_id) {
    ::store::DBCDMapInfo map;
    EXPECT_TRUE(map.ParseFromString(TestLeader::Stored("/qn/cdmap/1")));
    EXPECT_GT(map.pgs_set_size(), 0);
    const ::store::DBPGInfo& pg = map.pgs_set(0);
    *pg_id = pg.pg_id() >> 24 == 0 ? (1u << 24) | pg.pg_id() : pg.pg_id();
    return pg;
  }

  // Pushes one result per (chunk, flags) for `pg_id`, every shard of the PG
  // reported sealed and whole.
  void PushResults(uint32_t pg_id, const ::store::DBPGInfo& pg,
                   const std::vector<std::pair<uint64_t, uint64_t>>& chunks) {
    ::store::ScrubResultPushRequest request;
    request.set_pg_id(pg_id);
    request.set_count(static_cast<uint32_t>(chunks.size()));
    for (const auto& [chunk, flags] : chunks) {
      ::store::ChunkScrubResult& result = (*request.mutable_scrub_results())[chunk];
      result.set_chunk_id(chunk);
      result.set_result_flags(flags);
      result.set_pg_id(pg_id);
      int shard_index = 0;
      for (const auto& shard : pg.init_set()) {
        ::store::ChunkShardScrubResult& entry = (*result.mutable_shards_results())[shard.vdisk_id()];
        entry.set_valid(true);
        entry.set_disk_id(shard.vdisk_id());
        entry.set_shard_idx(shard_index++);
        entry.set_len(4096);
        entry.set_is_sealed(true);
      }
    }
    StorageNodeClient node(leader_->address());
    ::store::ScrubResultPushResponse response;
    std::string failure;
    ASSERT_TRUE(node.ScrubResultPush(request, &response, &failure)) << failure;
    ASSERT_EQ(response.r(), 0);
  }

  // One line of a right-aligned table, two blanks between the columns.
  static std::string Row(const std::vector<std::pair<std::string, int>>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%*s", cells[i].second, cells[i].first.c_str());
      line += (i == 0 ? "" : "  ") + std::string(cell);
    }
    return line + "\n";
  }
  static std::string ResultRow(const std::string& pool, const std::string& name,
                               const std::string& pg, const std::string& chunk,
                               const std::string& flags) {
    return Row({{pool, 7}, {name, 20}, {pg, 9}, {chunk, 19}, {flags, 15}});
  }
};

TEST_F(ScrubConsoleTest, ResultListRendersTheStoredResultsAsTableAndJson) {
  EXPECT_EQ(Console({"scrub", "result", "list", "--format=json"}),
            "{\"r\":0,\"msg\":\"\",\"res_list\":[]}\n");
  uint32_t pg_id = 0;
  const ::store::DBPGInfo pg = FirstPG(&pg_id);
  // A clean result (flags 0) clears the chunk's stored one.
  PushResults(pg_id, pg, {{5, 3}, {7, 4}, {9, 1}});
  PushResults(pg_id, pg, {{9, 0}});
  const std::string pg_text = "1." + std::to_string(pg_id & 0xFFFFFF);

  EXPECT_EQ(Console({"scrub", "result", "list"}),
            ResultRow("POOL_ID", "POOL_NAME", "PG_ID", "CHUNK_ID", "RESULT_FLAGS") + "\n" +
                ResultRow("1", "p1", pg_text, "5", "CIC|DD") +
                ResultRow("1", "p1", pg_text, "7", "LI"));
  EXPECT_EQ(Console({"scrub", "result", "list", "--pool_id=1", "--format=json"}),
            "{\"r\":0,\"msg\":\"\",\"res_list\":["
            "{\"pool_id\":1,\"pool_name\":\"p1\",\"pg_id\":\"" + pg_text +
                "\",\"chunk_id\":\"5\",\"res_flags\":\"CIC|DD\"},"
                "{\"pool_id\":1,\"pool_name\":\"p1\",\"pg_id\":\"" + pg_text +
                "\",\"chunk_id\":\"7\",\"res_flags\":\"LI\"}]}\n");
  // A refused parameter answers its text only, in JSON beside an empty list.
  EXPECT_EQ(Console({"scrub", "result", "list", "--pg_id=2", "--format=json"}),
            "{\"r\":11006,\"msg\":\"Invalid param pg_id:2\\n\",\"res_list\":[]}\n");

  const std::string shown = Console(
      {"scrub", "result", "show", "--pg_id=" + pg_text, "--chunk_id=5"});
  EXPECT_EQ(shown.rfind("CHUNK_ID=5, PG=" + pg_text + ", RESULT_FLAGS=\"CIC|DD\"\n", 0), 0u)
      << shown;
  EXPECT_EQ(Console({"scrub", "result", "delete", "--pg_id=" + pg_text, "--chunk_id=5"}), "");
  EXPECT_EQ(Console({"scrub", "result", "show", "--pg_id=" + pg_text, "--chunk_id=5"}),
            "No scrub result for chunk(5) of PG(" + pg_text + ") found.\n");
}

TEST_F(ScrubConsoleTest, TaskAddAndListRenderARepairTask) {
  EXPECT_EQ(Console({"scrub", "task", "add", "--pool_name=p1", "--repair_only=true"}),
            "Create scrub task succeed.\n");
  // A repair-only task carries the deep flag, which the table hides.
  const std::string table = Console({"scrub", "task", "list"});
  const std::string header =
      Row({{"POOL_ID", 7}, {"POOL_NAME", 20}, {"TYPE", 6}, {"IS_DEEP", 7}, {"RUNNING", 7},
           {"WAIT", 4}, {"WAIT_RETRY", 10}, {"FINISHED", 8}});
  ASSERT_EQ(table.rfind(header + "\n", 0), 0u) << table;
  const std::string row_start = Row({{"1", 7}, {"p1", 20}, {"Repair", 6}, {"-", 7}});
  EXPECT_EQ(table.find(row_start.substr(0, row_start.size() - 1), header.size() + 1),
            header.size() + 1)
      << table;
  const std::string json = Console({"scrub", "task", "list", "--format=json"});
  EXPECT_EQ(json.rfind("{\"r\":0,\"msg\":\"\",\"task_list\":[{\"pool_id\":1,\"pool_name\":\"p1\","
                       "\"type\":\"Repair\",\"is_deep\":true,\"prog\":{\"running\":",
                       0),
            0u)
      << json;
  EXPECT_EQ(Console({"scrub", "task", "add", "--pool_id=1", "--format=json"}).rfind(
                "{\"r\":", 0),
            0u);
}

// Task commands change state: a pool id is read whole, so that a number past
// 32 bits or with trailing text never names another pool. The read-only map
// dump reads it as a stream does.
TEST_F(ScrubConsoleTest, TaskCommandsRefusePoolIdsThatWouldNameAnotherPool) {
  for (const char* id : {"4294967297", "1abc", " 1", "0", "256"}) {
    const std::string option = std::string("--pool_id=") + id;
    EXPECT_EQ(Console({"scrub", "task", "add", option}),
              std::string("Invalid params pool_id: ") + id + "\n")
        << id;
    EXPECT_EQ(Console({"scrub", "task", "delete", option}),
              std::string("Invalid param pool_id: ") + id + "\n")
        << id;
  }
  EXPECT_EQ(Console({"scrub", "task", "list", "--format=json"}),
            "{\"r\":0,\"msg\":\"\",\"task_list\":[]}\n");
  const std::string dump = Console({"cdmap", "dump", "--pool_id=1"});
  for (const char* lenient : {" 1", "1x"}) {
    EXPECT_EQ(Console({"cdmap", "dump", std::string("--pool_id=") + lenient}), dump) << lenient;
  }
  EXPECT_EQ(Console({"cdmap", "dump", "--pool_id=256"}), "Invalid param pool_id: 256\n");
}

TEST_F(ScrubConsoleTest, TaskAddHelpNamesEveryArgument) {
  const std::string help = Console({"scrub", "task", "add", "--help"});
  EXPECT_NE(help.find("    -- Create repair task for pg 2.1 of pool with pool_name=volume2.\n"
                      "\n"
                      "arguments:\n"
                      "  pool_name    Specify the pool name for which to create scrub task.\n"
                      "  pool_id      Specify the pool id for which to create scrub task.\n"
                      "  pg_list      Specify the pg list for which to create scrub task.\n"
                      "  repair_only  Only schedule repair action.\n"
                      "  deep         Create deep scrub task.\n"),
            std::string::npos)
      << help;
}

// The rows of a table answer, without its header and the empty line after it.
std::string TableRows(const std::string& table) {
  const size_t end_of_header = table.find("\n\n");
  return end_of_header == std::string::npos ? "" : table.substr(end_of_header + 2);
}

// "scrub task add" tells the scheduler's verdict about the pool the way the
// operator named it, and counts only true, True and TRUE as true.
TEST_F(ScrubConsoleTest, TaskAddTellsTheVerdictAndTakesOnlyTrueWordsAsTrue) {
  const struct {
    Words words;
    std::string answer;
  } cases[] = {
      {{"scrub", "task", "add", "--pool_id=2"},
       "Create scrub task failed. There is not a pool with id=2 found.\n"},
      {{"scrub", "task", "add", "--pool_id=1", "--repair_only=yes", "--deep=TRUE"},
       "Create scrub task succeed.\n"},
      {{"scrub", "task", "add", "--pool_id=1"},
       "Create scrub task failed. There is already a scrub task of pool with id=1.\n"},
      {{"scrub", "task", "add", "--pool_name=p1"},
       "Create scrub task failed. There is already a scrub task of pool 'p1'.\n"},
      {{"scrub", "task", "add", "--pool_name=p1", "--format=json"},
       "{\"r\":12206,\"msg\":\"Create scrub task failed. There is already a scrub task of "
       "pool 'p1'.\\n\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Console(c.words), c.answer) << c.words.back();
  // "yes" asks for no repair: the task is a deep scrub.
  const std::string deep_scrub = Row({{"1", 7}, {"p1", 20}, {"Scrub", 6}, {"Y", 7}});
  std::string rows = TableRows(Console({"scrub", "task", "list"}));
  EXPECT_EQ(rows.rfind(deep_scrub.substr(0, deep_scrub.size() - 1), 0), 0u) << rows;

  EXPECT_EQ(Console({"scrub", "task", "delete", "--pool_id=1"}), "Delete scrub task succeed.\n");
  EXPECT_EQ(Console({"scrub", "task", "add", "--pool_name=p1", "--deep=1"}),
            "Create scrub task succeed.\n");
  const std::string shallow_scrub = Row({{"1", 7}, {"p1", 20}, {"Scrub", 6}, {"N", 7}});
  rows = TableRows(Console({"scrub", "task", "list"}));
  EXPECT_EQ(rows.rfind(shallow_scrub.substr(0, shallow_scrub.size() - 1), 0), 0u) << rows;
}

// The result commands only read: they take their numbers as a stream reads
// them (blanks before and a sign allowed, what follows the digits ignored, a
// pool id's low 32 bits); a chunk id past 64 bits reads as nothing.
TEST_F(ScrubConsoleTest, ResultCommandsReadTheirNumbersAsAStreamDoes) {
  uint32_t pg_id = 0;
  const ::store::DBPGInfo pg = FirstPG(&pg_id);
  PushResults(pg_id, pg, {{5, 3}});
  const std::string pg_text = "1." + std::to_string(pg_id & 0xFFFFFF);

  const std::string listed = Console({"scrub", "result", "list", "--pool_id=1"});
  ASSERT_EQ(TableRows(listed), ResultRow("1", "p1", pg_text, "5", "CIC|DD"));
  for (const char* id : {" 1", "+1", "1x", "4294967297"}) {
    EXPECT_EQ(Console({"scrub", "result", "list", std::string("--pool_id=") + id}), listed) << id;
  }
  EXPECT_EQ(Console({"scrub", "result", "list", "--pool_id=x1"}), "Invalid param pool_id:x1\n");

  const Words show = {"scrub", "result", "show", "--pg_id=" + pg_text};
  auto show_chunk = [&](const std::string& chunk) {
    Words words = show;
    words.push_back("--chunk_id=" + chunk);
    return Console(words);
  };
  const std::string shown = show_chunk("5");
  ASSERT_EQ(shown.rfind("CHUNK_ID=5, ", 0), 0u) << shown;
  for (const char* chunk : {" 5", "+5", "5x"}) EXPECT_EQ(show_chunk(chunk), shown) << chunk;
  for (const char* chunk : {"x5", "18446744073709551616"}) {
    EXPECT_EQ(show_chunk(chunk), std::string("Invalid param chunk_id: ") + chunk + "\n") << chunk;
  }
}


// "scrub result delete" changes state, so its ids are read whole: trailing
// text, blanks, a sign, a chunk id past 64 bits, a PG index past 24 bits or
// a pool past 255 never delete another result. "result show" and "result
// list" only read and still take such a PG id as a stream reads it.
TEST_F(ScrubConsoleTest, ResultDeleteRefusesIdsThatWouldNameAnotherResult) {
  uint32_t pg_id = 0;
  const ::store::DBPGInfo pg = FirstPG(&pg_id);
  PushResults(pg_id, pg, {{5, 3}, {7, 4}});
  const std::string index = std::to_string(pg_id & 0xFFFFFF);
  const std::string pg_text = "1." + index;
  // Each names PG 1.<index> when read as a stream reads it.
  const std::string index_past_24_bits = "1." + std::to_string((pg_id & 0xFFFFFF) + (1u << 24));
  const std::string pool_past_32_bits = "4294967297." + index;

  const struct {
    std::string pg;
    std::string chunk;
  } refused_chunks[] = {{pg_text, "5x"}, {pg_text, " 5"}, {pg_text, "+5"},
                        {pg_text, "18446744073709551621"}},
    refused_pgs[] = {{index_past_24_bits, "5"}, {pool_past_32_bits, "5"},
                     {pg_text + "x", "5"},      {" " + pg_text, "5"},
                     {"256." + index, "5"}};
  auto delete_result = [&](const std::string& pg_value, const std::string& chunk) {
    return Console({"scrub", "result", "delete", "--pg_id=" + pg_value, "--chunk_id=" + chunk});
  };
  for (const auto& c : refused_chunks) {
    EXPECT_EQ(delete_result(c.pg, c.chunk), "Invalid param chunk_id: " + c.chunk + "\n")
        << c.chunk;
  }
  for (const auto& c : refused_pgs) {
    EXPECT_EQ(delete_result(c.pg, c.chunk), "Invalid param pg_id: " + c.pg + "\n") << c.pg;
  }
  const std::string listed = Console({"scrub", "result", "list", "--pg_id=" + pg_text});
  EXPECT_EQ(TableRows(listed), ResultRow("1", "p1", pg_text, "5", "CIC|DD") +
                                   ResultRow("1", "p1", pg_text, "7", "LI"));
  EXPECT_EQ(Console({"scrub", "result", "list", "--pg_id=" + index_past_24_bits}), listed);
  const std::string shown =
      Console({"scrub", "result", "show", "--pg_id=" + pg_text, "--chunk_id=5"});
  EXPECT_EQ(Console({"scrub", "result", "show", "--pg_id=" + index_past_24_bits, "--chunk_id=5"}),
            shown);

  // Whole numbers delete, leading zeros too.
  EXPECT_EQ(delete_result(pg_text, "5"), "");
  EXPECT_EQ(delete_result("01.0" + index, "007"), "");
  EXPECT_EQ(Console({"scrub", "result", "list", "--pg_id=" + pg_text}),
            ResultRow("POOL_ID", "POOL_NAME", "PG_ID", "CHUNK_ID", "RESULT_FLAGS") + "\n");
}

// "scrub task add" changes state: a PG of its list is read whole, so that
// "1.1x", an index past 24 bits or a pool past 255 never puts another PG in
// the task.
TEST_F(ScrubConsoleTest, TaskAddRefusesPGListsThatWouldNameAnotherPG) {
  for (const char* list : {"1.16777217", "1.1x", "4294967297.1", "1.2,1.16777218", "1.1, 1.2"}) {
    EXPECT_EQ(Console({"scrub", "task", "add", "--pool_id=1", std::string("--pg_list=") + list}),
              std::string("Invalid param pg_list: ") + list + "\n")
        << list;
  }
  EXPECT_EQ(Console({"scrub", "task", "list", "--format=json"}),
            "{\"r\":0,\"msg\":\"\",\"task_list\":[]}\n");
  EXPECT_EQ(Console({"scrub", "task", "add", "--pool_id=1", "--pg_list=1.1,01.02"}),
            "Create scrub task succeed.\n");
}

}  // namespace
}  // namespace dovex::orvo::testing
