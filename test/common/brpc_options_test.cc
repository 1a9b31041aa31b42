/*
 * Tests how BrpcOptions carries configuration values into the rpc flags and its own timeouts.
 * Values arrive through single setters, from a program configuration file, or from a Configs
 * object the test has filled. The flags and the GetInstance() object are shared by the tests, so
 * each test saves the flags and sets the starting values it relies on.
 */
#include "common/brpc_options.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "log_test_support.h"
#include "program_config_test_support.h"
#include "rpc/flags.h"

namespace dovex::orvo::common {
namespace {

using testing::ScopedProgramConfig;

TEST(BrpcOptionsTest, SettersChangeFlagsOnlyForPositiveValues) {
  // Puts the flags back at the end of the scope, but not the timeouts that the BrpcOptions object
  // holds.
  gflags::FlagSaver saver;
  BrpcOptions* options = BrpcOptions::GetInstance();
  // A known positive start, so that a 0 or -5 wrongly let through would show.
  rpc::FLAGS_health_check_interval = 3;
  options->SetHealthCheckInterval(0);
  options->SetHealthCheckInterval(-5);
  EXPECT_EQ(3, rpc::FLAGS_health_check_interval);
  options->SetHealthCheckInterval(1);
  EXPECT_EQ(1, rpc::FLAGS_health_check_interval);

  // 4294967303: cut to 32 bits anywhere on the way, it would arrive as 7.
  const int64_t big = (int64_t(1) << 32) + 7;  // the full 64-bit text
  options->SetSocketMaxUnwrittenBytes(big);
  EXPECT_EQ(big, rpc::FLAGS_socket_max_unwritten_bytes);
  options->SetSocketMaxUnwrittenBytes(0);
  EXPECT_EQ(big, rpc::FLAGS_socket_max_unwritten_bytes);

  options->SetClientThreadNum(12);
  EXPECT_EQ(12, rpc::FLAGS_bthread_concurrency);
  options->SetClientThreadNum(0);
  EXPECT_EQ(12, rpc::FLAGS_bthread_concurrency);
}

TEST(BrpcOptionsTest, SetBrpcOptionReadsTheProgramsConfigurationFile) {
  gflags::FlagSaver saver;
  struct Case {
    const char* content;
    // 10 means the file's value was ignored, as for 0 and -3; 20 means it was taken.
    int dump_interval_flag;  // expected flag value, starting from 10
  };
  const Case cases[] = {
      {"[global]\nbvar_dump_interval = 0\n", 10},
      {"[global]\nbvar_dump_interval = -3\n", 10},
      {"[global]\nbvar_dump_interval = 20\n", 20},
  };
  for (const Case& c : cases) {
    // Reset in each round, so that no case is judged on a value left by the one before.
    rpc::FLAGS_bvar_dump_interval = 10;
    ScopedProgramConfig file(c.content);
    Configs configs("quarnel");
    EXPECT_EQ(0, BrpcOptions::GetInstance()->SetBrpcOption(configs)) << c.content;
    EXPECT_EQ(c.dump_interval_flag, rpc::FLAGS_bvar_dump_interval) << c.content;
  }

  // The program's own file wins over the path in the object's config_file.
  ScopedProgramConfig file("[global]\ntimeout_ms = 1234\n[quarnel]\nconnect_timeout_ms = 77\n");
  Configs configs("quarnel");
  // This path cannot be opened, so the 0 returned and the values below must come from the
  // program's file.
  configs.config_file = "/nonexistent/orvo.conf";
  EXPECT_EQ(0, BrpcOptions::GetInstance()->SetBrpcOption(configs));
  // The values read also land in the caller's object, not just in BrpcOptions.
  EXPECT_EQ(1234, configs.timeout_ms);
  EXPECT_EQ(1234, BrpcOptions::GetInstance()->timeout_ms());
  EXPECT_EQ(77, BrpcOptions::GetInstance()->connect_timeout_ms());

  // LoadBrpcOption reads a fresh object of the scope from the same file.
  ScopedProgramConfig scoped("[kvclient]\ntimeout_ms = 4321\n");
  EXPECT_EQ(0, BrpcOptions::GetInstance()->LoadBrpcOption("kvclient"));
  // Differs from the 1234 loaded earlier, so a timeout left over from that load cannot pass.
  EXPECT_EQ(4321, BrpcOptions::GetInstance()->timeout_ms());
}

TEST(BrpcOptionsTest, ApplyBrpcOptionPushesHeldValuesWithoutReadingAFile) {
  gflags::FlagSaver saver;
  rpc::FLAGS_bvar_dump_interval = 10;
  // A file that would override every value, were it read.
  ScopedProgramConfig file("[global]\nbvar_dump_interval = 30\ntimeout_ms = 1\n");
  Configs configs("quarnel");
  configs.bvar_dump_interval = 5;
  configs.timeout_ms = 2500;
  configs.connect_timeout_ms = 250;
  // Had the file been read, the dump interval would be 30 and the timeout 1 instead of 5 and 2500.
  EXPECT_EQ(0, BrpcOptions::GetInstance()->ApplyBrpcOption(configs));
  EXPECT_EQ(5, rpc::FLAGS_bvar_dump_interval);
  EXPECT_EQ(2500, BrpcOptions::GetInstance()->timeout_ms());
  EXPECT_EQ(250, BrpcOptions::GetInstance()->connect_timeout_ms());
}

TEST(BrpcOptionsTest, UnreadableValueGives11203AndAWarning) {
  gflags::FlagSaver saver;
  rpc::FLAGS_bvar_dump_interval = 10;
  testing::LogCapture capture;
  // Set to trace so that the level filter cannot hide the warning looked for below.
  Logger::SetCoreSeverityLvl(logger::trace);
  ScopedProgramConfig file("[global]\nbvar_dump_interval = many\n");
  Configs configs("quarnel");
  EXPECT_EQ(11203, BrpcOptions::GetInstance()->SetBrpcOption(configs));
  // The failed load must not touch the flag: it keeps the 10 set at the start.
  EXPECT_EQ(10, rpc::FLAGS_bvar_dump_interval);
  bool warned = false;
  for (const auto& r : capture.Records()) {
    // Other records may surround the warning; one message containing this text is enough.
    warned = warned || r.message.find("load options from config failed: ") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace dovex::orvo::common
