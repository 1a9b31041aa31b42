/*
 * Checks the wording of refusals for options that hold address lists, first from CheckTextOption
 * directly and then through a whole config file. The text from CheckTextOption names the option,
 * the unusable entry and the accepted form. ReadConfFile wraps that text with the file path and
 * section, and reports it as ConfigValueError.
 */
#include "common/config_text_syntax.h"

#include <string>

#include <gtest/gtest.h>

#include "common/config_error.h"
#include "common/configs.h"
#include "temp_path.h"

namespace dovex::orvo::common {
namespace {

// Each copy counts as an entry even when the address repeats, so 65 copies go past the limit of
// 64.
std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The message that names the unusable entry, as an operator reads it at
// start-up and from "config set".
TEST(ConfigTextSyntaxTest, RefusalNamesTheEntryAndTheForm) {
  struct Case {
    const char* key;
    std::string value;
    const char* message;
  };
  // In the first row the blank after the comma is not part of the quoted entry. In the last row
  // the length 9 covers seven address characters and two control bytes, which the message shows as
  // \x01 and \x0a.
  const Case cases[] = {
      {"qn_addr_list", "127.0.0.1:9210, 127.0.0.1",
       "qn_addr_list entry \"127.0.0.1\" is not ip:port, port 1 to 65535"},
      {"qn_addr_list", "127.0.0.1:0", "qn_addr_list entry \"127.0.0.1:0\" is not ip:port, port 1 to 65535"},
      {"qn_addr_list", Repeated("127.0.0.1:9210,", 65), "qn_addr_list has more than 64 entries"},
      {"qn_console_allowed_addrs", "10.0.0.0/8;1.2.3.4/33",
       "qn_console_allowed_addrs entry \"1.2.3.4/33\" is not ip or ip/mask_bits, mask_bits 0 to 32"},
      {"qn_console_allowed_addrs", std::string("1.2.3.4\x01\n", 9),
       "qn_console_allowed_addrs entry \"1.2.3.4\\x01\\x0a\" is not ip or ip/mask_bits, mask_bits 0 to "
       "32"},
  };
  for (const Case& c : cases) {
    try {
      CheckTextOption(c.key, c.value);
      ADD_FAILURE() << c.value << " taken";
    } catch (const ConfigSyntaxError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // test_str is no address list, so text that qn_addr_list refuses for lack of a port passes here.
  EXPECT_NO_THROW(CheckTextOption("test_str", "127.0.0.1"));
}

TEST(ConfigTextSyntaxTest, AFileWithAnUnusableEntryAppliesNothing) {
  const testing::TempDir dir;
  const std::string path =
      dir.WriteFile("orvo.conf", "[quarnel]\nqn_port=9300\nqn_console_allowed_addrs=garbage\n");
  Configs configs("quarnel");
  try {
    configs.ReadConfFile(path, Configs::IfMissing::kThrow);
    ADD_FAILURE() << "taken";
  } catch (const ConfigValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Configs file " + path +
                  ": qn_console_allowed_addrs entry \"garbage\" is not ip or ip/mask_bits, mask_bits "
                  "0 to 32 in section [quarnel]; nothing applied");
  }
  // qn_port=9300 is valid and stands before the bad line, so the default left in place shows that
  // nothing is stored until the whole file has passed.
  EXPECT_EQ(configs.qn_port, Configs("quarnel").qn_port);
}

}  // namespace
}  // namespace dovex::orvo::common
