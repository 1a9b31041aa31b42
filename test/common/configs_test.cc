/*
 * Checks a Configs object without any file: its defaults, what a copy carries over, and the table
 * that describes its options. Each row of that table holds the option's kind, its description and
 * a pointer to the member of Configs that stores it. Code can therefore reach an option by name in
 * any object. The table is shared by all callers and threads, and it is sorted by name, unlike the
 * dumps, which begin with the test_ options.
 */
#include "common/configs.h"

#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <variant>
#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

TEST(ConfigsTest, NewObjectHoldsDefaults) {
  const Configs cfg("quarnel");
  EXPECT_EQ("quarnel", cfg.name);
  EXPECT_EQ(-1, cfg.test_int);
  EXPECT_EQ(0u, cfg.test_uint);
  EXPECT_EQ(0.0, cfg.test_float);
  EXPECT_FALSE(cfg.test_bool);
  EXPECT_EQ("str test", cfg.test_str);
  EXPECT_EQ("/etc/orvo/orvo.conf", cfg.config_file);
  EXPECT_EQ("", cfg.km_local_ip);
  EXPECT_EQ(9210, cfg.qn_port);
  EXPECT_EQ("127.0.0.1:2379", cfg.qn_db_addr_list);
  EXPECT_EQ(12000u, cfg.qn_default_hb_msec);
  EXPECT_TRUE(cfg.enable_high_priority_channel);
  EXPECT_EQ(-1, cfg.vdx_mds_idle_timeout_s);
  // Above the signed 32-bit range, held whole.
  EXPECT_EQ(2147483648ul, cfg.qn_max_pg_recover_qna_bw);
}

// The name has no effect on the starting values; it matters once a file is read and sections are
// chosen.
TEST(ConfigsTest, ObjectsOfDifferentNamesStartEqual) {
  const Configs a("global");
  const Configs b("quarnel.x");
  std::ostringstream dump_a, dump_b;
  a.DumpSimpleConfigs(dump_a);
  b.DumpSimpleConfigs(dump_b);
  EXPECT_EQ(dump_a.str(), dump_b.str());
}

TEST(ConfigsTest, CopyTakesValuesNotName) {
  Configs source("quarnel");
  source.test_int = 42;
  source.test_str = "changed";
  source.qn_max_pg_bio_bw = std::numeric_limits<unsigned long>::max();

  Configs copy(source);
  // Copy construction leaves the name empty, whereas the assignment below leaves the target with
  // the name it already had.
  EXPECT_EQ("", copy.name);
  EXPECT_EQ(42, copy.test_int);
  EXPECT_EQ("changed", copy.test_str);
  EXPECT_EQ(std::numeric_limits<unsigned long>::max(), copy.qn_max_pg_bio_bw);

  Configs target("global");
  target = source;
  EXPECT_EQ("global", target.name);
  EXPECT_EQ(42, target.test_int);
  // Changing first one object and then the other shows that the strings are not shared in either
  // direction.
  target.test_str = "target only";
  EXPECT_EQ("changed", source.test_str);
  source.test_str = "source only";
  EXPECT_EQ("target only", target.test_str);
}

TEST(ConfigsTableTest, RowsMatchTheirMembers) {
  const auto& table = Configs::ValAttrMap();
  // The product's options; options appended to the list raise this count.
  ASSERT_EQ(433u, table.size());
  std::map<int, int> per_kind;
  for (const auto& [name, attr] : table) {
    ASSERT_GE(attr.opt_type, Configs::OPT_INT) << name;
    ASSERT_LE(attr.opt_type, Configs::OPT_STRING) << name;
    // Kinds count from 1 and variant alternatives from 0, so a string option has kind 5 and index
    // 4. Code that picks the alternative from the kind relies on this; a mismatch would make
    // std::get throw.
    EXPECT_EQ(attr.opt_type - 1, attr.member.index()) << name;
    ++per_kind[attr.opt_type];
  }
  // The five counts add up to 433. An option that changes its type leaves that total alone but
  // moves one from one kind to another, and is caught here.
  EXPECT_EQ(210, per_kind[Configs::OPT_INT]);
  EXPECT_EQ(143, per_kind[Configs::OPT_UINT]);
  EXPECT_EQ(1, per_kind[Configs::OPT_FLOAT]);
  EXPECT_EQ(31, per_kind[Configs::OPT_BOOL]);
  EXPECT_EQ(48, per_kind[Configs::OPT_STRING]);

  // A row reaches the member of any object.
  Configs cfg("global");
  const auto& port = table.at("qn_port");
  // The row stores a pointer to member, not an address, so it has to be combined with an object.
  // std::get must name the exact type, here long for an OPT_INT row.
  cfg.*std::get<long Configs::*>(port.member) = 7;
  EXPECT_EQ(7, cfg.qn_port);
  EXPECT_EQ(Configs::OPT_STRING, table.at("test_str").opt_type);
  EXPECT_EQ(Configs::OPT_FLOAT, table.at("test_float").opt_type);
}

TEST(ConfigsTableTest, DescriptionsKeptExactly) {
  const auto& table = Configs::ValAttrMap();
  // The blank at the end belongs to the description and must not be trimmed.
  EXPECT_EQ("pg recovery and migration bandwidth, in MB/s ",
            table.at("qn_max_pg_bio_bw").description);
  EXPECT_EQ(
      "subnet of cluster network, format: ip/mask_bits, examples: "
      "\"192.168.100.0/24\", or \"172.168.0.0/21\"",
      table.at("cluster_network").description);
  // These options have no description, yet each still needs a row, since at() throws for a missing
  // name.
  for (const char* name :
       {"fm_addr_list", "fm_db_addr_list", "qn_addr_list", "qn_db_addr_list",
        "qn_rpc_timeout_ms", "root_rpc_timeout_ms", "cs_data_endpoint",
        "cs_mgt_endpoint", "cs_qna_endpoint", "cs_rpc_timeout_ms"}) {
    EXPECT_EQ("", table.at(name).description) << name;
  }
}

TEST(ConfigsTableTest, LookupIsExactAndMapIsByteOrdered) {
  const auto& table = Configs::ValAttrMap();
  // Near misses: other case, a trailing blank, and a name whose real spelling has "CP" in
  // capitals. None of them may be found.
  for (const char* missing :
       {"no_such_option", "QN_PORT", "qn_port ", "vdx_mds_cp_logseq_interval"}) {
    EXPECT_EQ(0u, table.count(missing)) << missing;
  }
  EXPECT_EQ(1u, table.count("vdx_mds_CP_logseq_interval"));

  // Both ends of the sorted names are pinned, so a new option that sorts first or last has to be
  // added here too.
  std::vector<std::string> names;
  for (const auto& row : table) names.push_back(row.first);
  EXPECT_EQ((std::vector<std::string>{"brpc_client_thread_num",
                                      "brpc_server_thread_num",
                                      "bvar_dump_interval"}),
            std::vector<std::string>(names.begin(), names.begin() + 3));
  EXPECT_EQ((std::vector<std::string>{"vdx_mds_watchdog_wakeup_interval_mesc",
                                      "vdx_watchdog_secs"}),
            std::vector<std::string>(names.end() - 2, names.end()));
}

TEST(ConfigsTableTest, SameTableForEveryCallerAndThread) {
  // Threads race for the first build (each test runs in its own process).
  std::vector<const Configs::ValAttrs*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so the references stay valid. Each
  // thread writes its own slot, and no lock is needed.
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &Configs::ValAttrMap(); });
  }
  // Joining makes the threads' writes visible here; reading the slots earlier would be a data
  // race.
  for (auto& thread : threads) thread.join();
  const Configs a("a");
  const Configs b("b");
  EXPECT_EQ(&a.ValAttrMap(), &b.ValAttrMap());
  for (const auto* table : seen) {
    EXPECT_EQ(&a.ValAttrMap(), table);
    EXPECT_EQ(433u, table->size());
  }
}

TEST(ConfigsTableTest, RowPrintsSetFlagKindAndDescription) {
  const auto& table = Configs::ValAttrMap();
  std::ostringstream out;
  out << table.at("test_int") << '|' << table.at("test_str");
  // The second number is the kind, 1 for OPT_INT and 5 for OPT_STRING.
  EXPECT_EQ(
      "1, 1, used for test type int|1, 5, used for test type string",
      out.str());
}

}  // namespace
}  // namespace dovex::orvo::common
