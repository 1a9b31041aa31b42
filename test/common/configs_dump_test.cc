/*
 * Checks the three ways a Configs object writes out its options: two descriptive lines per option,
 * one "name=value" line per option, or members of a JSON object. The helpers turn the text dumps
 * into vectors of lines, so that tests can address an option by its position. All three forms
 * follow one order, which starts with the test_ options. The text forms obey the formatting flags
 * of the stream they are given, while JSON keeps each value's own type.
 */
#include "common/configs.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

// The line break that ends the text adds no empty element, so the number of elements equals the
// number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> DescriptiveLines(const Configs& cfg) {
  std::ostringstream out;
  cfg.DumpConfigs(out);
  return Lines(out.str());
}

std::vector<std::string> SimpleLines(const Configs& cfg) {
  std::ostringstream out;
  cfg.DumpSimpleConfigs(out);
  return Lines(out.str());
}

// The line of the plain dump that starts with "<name>=".
std::string SimpleLineOf(const Configs& cfg, const std::string& name) {
  for (const auto& line : SimpleLines(cfg)) {
    // Comparing one character past the name takes in the "=", so an option whose name merely
    // begins with this one does not match.
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line;
  }
  // This text cannot equal a "name=value" expectation, so an absent option shows up as a readable
  // mismatch.
  return "<missing " + name + ">";
}

TEST(ConfigsDumpTest, DefaultsGolden) {
  const Configs cfg("quarnel");
  const size_t options = Configs::ValAttrMap().size();
  const std::vector<std::string> descriptive = DescriptiveLines(cfg);
  // An ASSERT, since the slice of twelve lines below, six options of two lines each, would
  // otherwise run past a shorter dump.
  ASSERT_EQ(2 * options, descriptive.size());
  EXPECT_EQ((std::vector<std::string>{
                "test_int -1",
                "type:int, description:used for test type int",
                "test_uint 0",
                "type:uint, description:used for test type uint",
                "test_float 0",
                "type:float, description:used for test type float",
                "test_bool 0",
                "type:bool, description:used for test type bool",
                "test_str str test",
                "type:string, description:used for test type string",
                "config_file /etc/orvo/orvo.conf",
                "type:string, description:the path of config file",
            }),
            std::vector<std::string>(descriptive.begin(),
                                     descriptive.begin() + 12));

  const std::vector<std::string> simple = SimpleLines(cfg);
  ASSERT_EQ(options, simple.size());
  EXPECT_EQ((std::vector<std::string>{
                "test_int=-1",
                "test_uint=0",
                "test_float=0",
                "test_bool=0",
                "test_str=str test",
                "config_file=/etc/orvo/orvo.conf",
            }),
            std::vector<std::string>(simple.begin(), simple.begin() + 6));
  // Pins a place deep in the order. An option appended at the end leaves index 421 alone; one
  // inserted earlier shifts it and fails here.
  EXPECT_EQ("vdx_client_perf_collect_period_sec=10", simple[421]);

  boost::json::object json;
  cfg.DumpJsonConfigs(json);
  ASSERT_EQ(options, json.size());
  // The text dumps print 0 for both test_float and test_bool; JSON tells them apart as 0E0 and
  // false.
  EXPECT_EQ(
      R"({"test_int":-1,"test_uint":0,"test_float":0E0,"test_bool":false,)"
      R"("test_str":"str test","config_file":"/etc/orvo/orvo.conf"})",
      boost::json::serialize(boost::json::object(json.begin(),
                                                 json.begin() + 6)));
  // The serialized text cannot show whether a 0 is held signed or unsigned, so the stored kinds
  // are checked directly.
  EXPECT_TRUE(json.at("test_int").is_int64());
  EXPECT_TRUE(json.at("test_uint").is_uint64());
  EXPECT_TRUE(json.at("test_float").is_double());
  EXPECT_TRUE(json.at("qn_max_pg_recover_qna_bw").is_uint64());
}

TEST(ConfigsDumpTest, AllThreeDumpsShareOneOrder) {
  const Configs cfg("quarnel");
  const auto descriptive = DescriptiveLines(cfg);
  const auto simple = SimpleLines(cfg);
  boost::json::object json;
  cfg.DumpJsonConfigs(json);
  ASSERT_EQ(simple.size() * 2, descriptive.size());
  ASSERT_EQ(simple.size(), json.size());
  // A boost::json::object is iterated in insertion order, which lets this iterator move in step
  // with the lines of the text dumps.
  auto member = json.begin();
  for (size_t i = 0; i < simple.size(); ++i, ++member) {
    // Cut at the first "=", because a value may contain that character as well.
    const std::string name = simple[i].substr(0, simple[i].find('='));
    EXPECT_EQ(name + " ", descriptive[2 * i].substr(0, name.size() + 1));
    EXPECT_EQ(0u, descriptive[2 * i + 1].find("type:"));
    EXPECT_EQ(name, std::string(member->key()));
  }
}

TEST(ConfigsDumpTest, ValuesWrittenAsTheyAre) {
  Configs cfg("quarnel");
  cfg.test_bool = true;
  cfg.test_uint = std::numeric_limits<unsigned long>::max();
  // Seven digits, one more than a stream prints by default, so the text dump rounds the value to
  // 1.23457e+06. GetRawVal, in contrast, writes enough digits to restore the number.
  cfg.test_float = 1234567;
  cfg.test_str = "a = b c";

  const auto descriptive = DescriptiveLines(cfg);
  // The value line of option i is at index 2 * i: test_uint is option 1, test_float 2, test_bool 3
  // and test_str 4.
  EXPECT_EQ("test_uint 18446744073709551615", descriptive[2]);
  EXPECT_EQ("test_float 1.23457e+06", descriptive[4]);
  EXPECT_EQ("test_bool 1", descriptive[6]);
  EXPECT_EQ("test_str a = b c", descriptive[8]);
  EXPECT_EQ("test_str=a = b c", SimpleLineOf(cfg, "test_str"));
  EXPECT_EQ("km_local_ip=", SimpleLineOf(cfg, "km_local_ip"));
  EXPECT_EQ("qn_max_pg_bio_bw=64", SimpleLineOf(cfg, "qn_max_pg_bio_bw"));

  // Empty value and empty description: nothing after the separator.
  bool seen_empty_value = false, seen_empty_description = false;
  // Steps of two stay on the value lines, and the bound keeps the description line at i + 1 inside
  // the vector.
  for (size_t i = 0; i + 1 < descriptive.size(); i += 2) {
    seen_empty_value |= descriptive[i] == "km_local_ip ";
    // rfind with position 0 can match only at the start, which makes it a prefix test that also
    // works for whatever value follows.
    if (descriptive[i].rfind("qn_addr_list ", 0) == 0) {
      seen_empty_description =
          descriptive[i + 1] == "type:string, description:";
    }
  }
  EXPECT_TRUE(seen_empty_value);
  EXPECT_TRUE(seen_empty_description);
  // Trailing blanks of a description are kept.
  std::ostringstream out;
  cfg.DumpConfigs(out);
  EXPECT_NE(std::string::npos,
            out.str().find("qn_max_pg_bio_bw 64\ntype:uint, description:pg "
                           "recovery and migration bandwidth, in MB/s \n"));

  boost::json::object json;
  cfg.DumpJsonConfigs(json);
  EXPECT_EQ(true, json.at("test_bool").as_bool());
  EXPECT_EQ(std::numeric_limits<unsigned long>::max(),
            json.at("test_uint").as_uint64());
  EXPECT_EQ("", json.at("km_local_ip").as_string());
  EXPECT_EQ("a = b c", json.at("test_str").as_string());
}

TEST(ConfigsDumpTest, TextDumpsFollowTheCallersStreamFormat) {
  Configs cfg("quarnel");
  cfg.test_bool = true;
  cfg.test_int = 255;
  std::ostringstream out;
  // These flags stay set on the stream, so 255 comes out as ff and true as a word. A caller who
  // wants plain decimal output has to pass a stream without them.
  out << std::boolalpha << std::hex;
  cfg.DumpSimpleConfigs(out);
  const auto lines = Lines(out.str());
  EXPECT_EQ("test_int=ff", lines[0]);
  EXPECT_EQ("test_bool=true", lines[3]);
}

TEST(ConfigsDumpTest, JsonKeepsOtherMembersAndUpdatesInPlace) {
  const Configs cfg("quarnel");
  boost::json::object json;
  json["extra"] = "kept";
  // The old member is a string, so the dump has to replace both its value and its type while
  // leaving it in second place.
  json["test_bool"] = "old";
  cfg.DumpJsonConfigs(json);
  // Just one more than the options: "extra" is the additional member, while "test_bool" was
  // already present and is reused.
  ASSERT_EQ(Configs::ValAttrMap().size() + 1, json.size());
  auto it = json.begin();
  EXPECT_EQ("extra", it->key());
  EXPECT_EQ("kept", it->value().as_string());
  ++it;
  EXPECT_EQ("test_bool", it->key());
  EXPECT_EQ(false, it->value().as_bool());
  ++it;
  EXPECT_EQ("test_int", it->key());
  ++it;
  EXPECT_EQ("test_uint", it->key());
  ++it;
  EXPECT_EQ("test_float", it->key());
  ++it;
  EXPECT_EQ("test_str", it->key());
}

}  // namespace
}  // namespace dovex::orvo::common
