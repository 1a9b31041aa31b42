/*
 * Checks which texts each kind of option accepts and how the stored value is written back. A table
 * drives ChkOptVal, SetRawVal and GetRawVal together, because the check has to predict exactly
 * what the setter will do. Numbers are converted strictly, without blanks around them, and address
 * lists are checked entry by entry. Further tests pin the exception types, the round trip through
 * text, and the silent treatment of unknown names.
 */
#include "common/configs.h"

#include <cmath>
#include <string>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

struct ValueCase {
  const char* option;
  std::string text;
  bool accepted;
  // Null for rejected texts, so it may be read only after a test of accepted.
  const char* stored;  // GetRawVal afterwards, when accepted
};

// `count` masters 127.0.0.1:1 to 127.0.0.1:<count>, separated by ','.
std::string MasterEntries(int count) {
  std::string list;
  for (int port = 1; port <= count; ++port) {
    list += (port == 1 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(port);
  }
  return list;
}
// The longest list that is accepted. It must be defined before kCases, whose row keeps a pointer
// into this string; objects in one file are initialized in the order they are written.
const std::string kMostMasters = MasterEntries(64);

// The option keeps its old value when the text is rejected.
const ValueCase kCases[] = {
    {"test_int", "-9223372036854775808", true, "-9223372036854775808"},
    {"test_int", "+17", true, "17"},
    {"test_int", "0", true, "0"},
    {"test_int", "9223372036854775808", false, nullptr},
    {"test_int", "", false, nullptr},
    {"test_int", "+", false, nullptr},
    {"test_int", " 5", false, nullptr},
    {"test_int", "5 ", false, nullptr},
    {"test_int", "0x10", false, nullptr},
    {"test_int", "1.5", false, nullptr},
    {"test_uint", "-1", true, "18446744073709551615"},
    {"test_uint", "18446744073709551615", true, "18446744073709551615"},
    {"test_uint", "18446744073709551616", false, nullptr},
    {"test_uint", "abc", false, nullptr},
    {"test_float", "0.1", true, "0.10000000000000001"},
    {"test_float", "1e5", true, "100000"},
    {"test_float", "-2.5E-3", true, "-0.0025000000000000001"},
    {"test_float", "INF", true, "inf"},
    {"test_float", "-Infinity", true, "-inf"},
    {"test_float", "NaN", true, "nan"},
    {"test_float", "1e20", true, "1e+20"},
    {"test_float", "1e", false, nullptr},
    {"test_float", "1.0E-", false, nullptr},
    {"test_float", "1,5", false, nullptr},
    {"test_float", " 1", false, nullptr},
    {"test_bool", "yes", true, "true"},
    {"test_bool", "On", true, "true"},
    {"test_bool", "y", true, "true"},
    {"test_bool", "TRUE", true, "true"},
    {"test_bool", "1", true, "true"},
    {"test_bool", "False", true, "false"},
    {"test_bool", "n", true, "false"},
    {"test_bool", "0", true, "false"},
    {"test_bool", "OFF", true, "false"},
    {"test_bool", "2", false, nullptr},
    {"test_bool", "", false, nullptr},
    {"test_bool", "truth", false, nullptr},
    {"test_str", "a b", true, "a b"},
    {"test_str", "\"a b\"", true, "a b"},
    {"test_str", "\"\"", true, ""},
    {"test_str", "\"", true, "\""},
    {"test_str", "\"a\"b\"", true, "a\"b"},
    {"test_str", "", true, ""},
    {"test_str", "x = ;y", true, "x = ;y"},
    // Lists of addresses take only entries their readers can use.
    {"qn_addr_list", "10.0.0.1:1, 10.0.0.2:65535;10.0.0.3:9210", true,
     "10.0.0.1:1, 10.0.0.2:65535;10.0.0.3:9210"},
    {"qn_addr_list", "", true, ""},
    // Empty entries and a master named again are taken, and read as no
    // further master.
    {"qn_addr_list", ",127.0.0.1:9210,,127.0.0.1:9210;", true, ",127.0.0.1:9210,,127.0.0.1:9210;"},
    {"qn_addr_list", kMostMasters, true, kMostMasters.c_str()},
    {"qn_addr_list", MasterEntries(65), false, nullptr},
    {"qn_addr_list", "127.0.0.1:1" + std::string(1000, ',') + MasterEntries(64), false, nullptr},
    {"qn_addr_list", "127.0.0.1", false, nullptr},
    {"qn_addr_list", "127.0.0.1:0", false, nullptr},
    {"qn_addr_list", "127.0.0.1:9210,127.0.0.2", false, nullptr},
    {"qn_addr_list", "127.0.0.1:65536", false, nullptr},
    {"qn_addr_list", "master1:9210", false, nullptr},
    {"qn_console_allowed_addrs", "10.0.0.0/8, 192.168.1.7;172.16.0.0/0", true,
     "10.0.0.0/8, 192.168.1.7;172.16.0.0/0"},
    {"qn_console_allowed_addrs", "", true, ""},
    {"qn_console_allowed_addrs", "garbage", false, nullptr},
    {"qn_console_allowed_addrs", "1.2.3.4/33", false, nullptr},
    {"qn_console_allowed_addrs", "1.2.3.4/-1", false, nullptr},
    {"qn_console_allowed_addrs", "1.2.3.4/", false, nullptr},
    {"qn_console_allowed_addrs", "/8", false, nullptr},
    {"qn_console_allowed_addrs", "10.0.0.1,1.2.3.4\x01", false, nullptr},
    {"qn_console_allowed_addrs", "1.2.3.4:80", false, nullptr},
};

// Some rows follow from the conversion itself. "-1" is accepted for test_uint and wraps to
// 18446744073709551615, while a number one higher than that overflows and is refused. The "config
// set" command is stricter and turns down negative numbers for unsigned options. In the address
// rows a repeated master still counts towards the limit, so one entry followed by 64 more makes 65
// and is refused.
TEST(ConfigsValueTest, SetCheckAndGetAgree) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.option) + " <- [" + c.text + "]");
    // A fresh object for each row, so that no value stored by an earlier row can hide a failure.
    Configs cfg("global");
    // Read before the check as well as before the set, so the comparison for rejected texts covers
    // both calls.
    const std::string before = cfg.GetRawVal(c.option);
    EXPECT_EQ(c.accepted, cfg.ChkOptVal(c.option, c.text));
    if (c.accepted) {
      cfg.SetRawVal(c.option, c.text);
      // Compares with the stored form, not the input: "+17" comes back as 17 and "yes" as true.
      // Floating values carry up to 17 significant digits, which is why 0.1 reads
      // 0.10000000000000001.
      EXPECT_EQ(c.stored, cfg.GetRawVal(c.option));
    } else {
      // Any exception will do here, as the type depends on the option: a failed conversion and an
      // unusable address entry are reported differently.
      EXPECT_ANY_THROW(cfg.SetRawVal(c.option, c.text));
      EXPECT_EQ(before, cfg.GetRawVal(c.option));
    }
  }
}

TEST(ConfigsValueTest, RejectionsThrowTheConversionError) {
  Configs cfg("global");
  // "x1" is no number for any of these three kinds, so one text serves them all. The message is
  // compared in full because it may be shown to a user.
  for (const char* option : {"test_int", "test_uint", "test_float"}) {
    try {
      cfg.SetRawVal(option, "x1");
      ADD_FAILURE() << option << " accepted x1";
    } catch (const boost::bad_lexical_cast& e) {
      EXPECT_STREQ(
          "bad lexical cast: source type value could not be interpreted as "
          "target",
          e.what());
    }
  }
  // boost::bad_lexical_cast derives from std::bad_cast, so a handler for std::bad_cast covers the
  // numeric options as well as the boolean ones.
  EXPECT_THROW(cfg.SetRawVal("test_bool", "maybe"), std::bad_cast);
  EXPECT_FALSE(cfg.test_bool);
}

TEST(ConfigsValueTest, RenderedValuesReadBack) {
  Configs cfg("global");
  // Too large for 32 bits, so a narrower type anywhere on the way would change it.
  cfg.test_int = -123456789012;
  cfg.test_uint = 18446744073709551615ul;
  cfg.test_float = 1.0 / 3.0;
  cfg.test_bool = true;
  cfg.test_str = "spaces and = signs";
  Configs back("global");
  for (const char* option :
       {"test_int", "test_uint", "test_float", "test_bool", "test_str"}) {
    back.SetRawVal(option, cfg.GetRawVal(option));
    EXPECT_EQ(cfg.GetRawVal(option), back.GetRawVal(option)) << option;
  }
  // An exact comparison on purpose. One third needs all 17 digits to return as the same double;
  // the six digits of a text dump would give 0.333333 and fail.
  EXPECT_EQ(cfg.test_float, back.test_float);

  // A NaN is unequal even to itself, so the round trip is checked through its class and its sign.
  // The sign survives because the text is "-nan".
  cfg.test_float = -std::nan("");
  back.SetRawVal("test_float", cfg.GetRawVal("test_float"));
  EXPECT_EQ("-nan", cfg.GetRawVal("test_float"));
  EXPECT_TRUE(std::isnan(back.test_float));
  EXPECT_TRUE(std::signbit(back.test_float));
}

// SetRawVal ignores an unknown name without an error, and GetRawVal answers with an empty string,
// just as for an option that is empty. A caller that must notice a misspelled name has to ask
// ChkOptVal or the table.
TEST(ConfigsValueTest, UnknownNamesChangeNothing) {
  Configs cfg("global");
  for (const char* name : {"no_such_option", "TEST_INT", "test_int ", ""}) {
    EXPECT_NO_THROW(cfg.SetRawVal(name, "5")) << name;
    EXPECT_FALSE(cfg.ChkOptVal(name, "5")) << name;
    EXPECT_EQ("", cfg.GetRawVal(name)) << name;
  }
  // Two of the names differ from test_int by case or by a blank, so a lenient lookup would have
  // stored 5.
  EXPECT_EQ(-1, cfg.test_int);
}

}  // namespace
}  // namespace dovex::orvo::common
