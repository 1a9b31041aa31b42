/*
 * Pins the numbers and texts of the error table and the rules for looking a code up. The int
 * lookup ignores the sign and, for numbers outside the table, falls back to the RPC layer's names
 * or the C library's text. The enum lookup consults the table alone and gives an empty text
 * otherwise. The table tests walk the range 11000 to 13999, so a code added or removed there
 * changes the expected counts.
 */
#include "common/error_code.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::error {
namespace {

// How many codes each component owns, by range.
TEST(ErrorCodeTableTest, HoldsEveryComponentsCodes) {
  // Both ends are inclusive and must be codes themselves, but the range between may have gaps:
  // 11801 to 11840 spans 40 numbers and holds 38 codes.
  struct Group {
    int first;
    int last;
    int count;
  };
  const Group groups[] = {
      {11001, 11006, 6},  {11201, 11203, 3},  {11301, 11301, 1},  {11801, 11840, 38},
      {11901, 11906, 6},  {12101, 12149, 49}, {12201, 12211, 11}, {12300, 12312, 11},
      {12401, 12429, 27}, {12501, 12539, 39}, {12600, 12670, 70}, {13000, 13006, 7},
      {13100, 13190, 67}, {13201, 13266, 64}, {13301, 13342, 31}, {13400, 13411, 9},
      {13500, 13500, 1},  {13601, 13604, 4},
  };
  int total = 0;
  for (const Group& g : groups) {
    int count = 0;
    // The bool result adds 1 for a code and 0 for a gap.
    for (int code = g.first; code <= g.last; ++code) count += IsOrvoError(code);
    EXPECT_EQ(count, g.count) << g.first << ".." << g.last;
    EXPECT_TRUE(IsOrvoError(g.first));
    EXPECT_TRUE(IsOrvoError(g.last));
    total += count;
  }
  // Counts the whole span without regard to the groups; a code outside them would make this sum
  // larger than total.
  int everywhere = 0;
  for (int code = 11000; code <= 13999; ++code) everywhere += IsOrvoError(code);
  EXPECT_EQ(total, 444);
  EXPECT_EQ(everywhere, 444);  // no code outside the groups
}

TEST(ErrorCodeTableTest, TextsArePlainAsciiAndFiveAreEmpty) {
  std::vector<int> empty;
  for (int code = 11000; code <= 13999; ++code) {
    if (!IsOrvoError(code)) continue;
    const char* text = GetErrorMessage(code);
    if (*text == '\0') empty.push_back(code);
    for (const char* p = text; *p != '\0'; ++p) {
      // Accepts 0x20 to 0x7E. A byte above that fails whether char is signed, where it is
      // negative, or unsigned, where it is too large.
      EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << code;
    }
  }
  // These five are valid codes with an empty text, so an empty message does not prove that a code
  // is unknown.
  EXPECT_EQ(empty, (std::vector<int>{12109, 12111, 12119, 12120, 12123}));
}

TEST(ErrorCodeTableTest, GoldenTexts) {
  // The numeric value is pinned next to the name, so renumbering an enumerator fails here even if
  // its text moves along with it.
  struct Case {
    ErrorCode code;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {GEN_ERR_NO_MEMORY_AVAILABLE, 11001, "no memory available"},
      {GEN_ERR_NOT_SUPPORT, 11003, "I don't support"},
      {CFG_ERR_READ_CONFIG_FAILED, 11203, "read config failed"},
      {RPC_ERR_NO_METHOD, 11301, "BRPC No Method"},
      {NET_ERR_FAILED_SET_RECIEVE_CALLBACK_FUNCTION, 11817, "failed to set recieve callback function"},
      {NET_ERR_UNKNOWN_ERROR, 11840, "network unknown error"},
      {COORD_ERR_LOCK_DEADLINE_EXCEEDED, 11906, "coordinator: lock deadline exceeded"},
      {CS_ERR_CHUNK_ALREADY_SEALED, 12115, "chunk is already sealed"},
      {CS_ERR_SEAL_CHUNK_ALREADY_SEALED, 12132, "Chunk is already sealed"},
      {CS_ERR_INVALID_SOURCE_SHARDS_RECOVERING, 12149, "Invalid source shards of recovering."},
      {QN_ERR_QUARNEL_NOT_LEADER, 12204, "quarnel is not leader"},
      {QN_ERR_ALLOC_CHUNK_COUNT_GREATER_CONFIG_DEFAULT, 12211,
       "alloc chunk count greater than config, default:512."},
      {APPEND_ERR_WRONG_PARAMETERS, 12305, "wrong parameters"},
      {FSM_ERR_NAMES_CANNOT_CARRY_SUFFIX_DELETE, 12415, "names cannot carry the suffix _delete"},
      {FSC_ERR_BAD_READ_LENGTH, 12539, "Bad read length."},
      {MDS_ERR_LOCAL_FS_VERSION_LARGER_RECEIVED, 12600, "mds local fs version is larger than received"},
      {MDS_ERR_BAD_WAL_LOG_VERSION_DB, 12670, "bad wal log version in DB."},
      {KV_ERR_INVALID_BRPC_STREAM_ID, 13006, "invalid brpc stream id"},
      {KVS_ERR_FLUSH_DB_ERROR, 13190, "slot flush db error"},
      {KM_ERR_FS_NOT_EXISTS_OR_ABNORMAL, 13266, "fs not exists or abnormal, please check"},
      {KC_ERR_READ_CONFIG_FAILED, 13306, "read config failed"},
      {KC_ERR_WRONG_PARAMETERS, 13309, "wrong parameters"},
      {KC_ERR_WATCH_NOT_TIMED_OUT, 13333,
       "there are some watch not time out, no delete with check watch"},
      {GC_ERR_STREAM_CALLBACK_NOT_RETURN_LIMITED_TIME, 13411,
       "stream callback doesn't return in limited time"},
      {TSO_ERR_NOT_LEADER, 13500, "TSO Not Leader"},
      {IDX_ERR_SHARD_NOT_FOUND, 13602, "index server shard not found"},
      {IDX_ERR_DB_STOPPED, 13604, "index server db stopped"},
      {CS_ERR_RESERVED_12109, 12109, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    EXPECT_STREQ(GetErrorMessage(c.code), c.text) << c.value;
    EXPECT_STREQ(GetErrorMessage(c.value), c.text) << c.value;
    // The int lookup folds the sign, so 11203 and -11203 find the same text.
    EXPECT_STREQ(GetErrorMessage(-c.value), c.text) << c.value;
  }
}

TEST(ErrorCodeTest, IsOrvoErrorOnlyForTableCodes) {
  // Besides gaps and range ends, the table holds the int limits. INT_MIN matters because it has no
  // positive counterpart and cannot simply be negated.
  const struct {
    int code;
    bool expected;
  } cases[] = {
      {0, false},     {10999, false}, {11000, false},   {11007, false},   {14000, false},
      {11001, true},  {-11001, true}, {13604, true},    {-13604, true},   {12109, true},
      {2, false},     {1008, false},  {INT_MIN, false}, {INT_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dovex::orvo::error::IsOrvoError(c.code), c.expected) << c.code;
    // The function in the global namespace must agree with the namespaced one.
    EXPECT_EQ(::IsOrvoError(c.code), c.expected) << c.code;
  }
}

TEST(ErrorCodeTest, CodesOutsideTheTableGetTheCLibraryText) {
  const int codes[] = {2, -2, 11007, 11000, 14000, INT_MIN};
  for (int code : codes) {
    // std::abs(INT_MIN) is undefined, since the result does not fit an int, so that value is
    // expected to reach the C library unchanged.
    const int magnitude = code == INT_MIN ? code : std::abs(code);
    const std::string expected = std::generic_category().message(magnitude);
    EXPECT_EQ(GetErrorMessage(code), expected) << code;
    EXPECT_STREQ(ErrorMessage(code), expected.c_str()) << code;
  }
  EXPECT_EQ(std::string(GetErrorMessage(2)), "No such file or directory");
  // The C library's text for an unknown number contains the number itself, which keeps such
  // messages traceable.
  EXPECT_NE(std::string(GetErrorMessage(11007)).find("11007"), std::string::npos);
  // Zero means success and gets an empty text, not the C library's wording for 0.
  EXPECT_STREQ(GetErrorMessage(0), "");
}

TEST(ErrorCodeTest, RpcErrorNumbersGetTheRpcLayersNames) {
  // The sign is folded for these numbers too: 1008 and -1008 give the same name.
  const struct {
    int code;
    const char* name;
  } cases[] = {{1008, "ERPCTIMEDOUT"}, {-1008, "ERPCTIMEDOUT"}, {1002, "ENOMETHOD"},
               {1003, "EREQUEST"},     {2001, "EINTERNAL"},     {-2003, "ELOGOFF"}};
  for (const auto& c : cases) EXPECT_STREQ(GetErrorMessage(c.code), c.name) << c.code;
  // Numbers between the RPC layer's are still the C library's.
  EXPECT_EQ(GetErrorMessage(1019), std::generic_category().message(1019));
}

TEST(ErrorCodeTest, EnumLookupNeitherFoldsSignNorFallsBack) {
  // Each of these values would get a text through the int lookup: 11007 and 2 from the C library,
  // -11203 from the table. The enum overload must give an empty string for all three.
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(11007)), "");
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(2)), "");
  EXPECT_STREQ(GetErrorMessage(static_cast<ErrorCode>(-11203)), "");
}

// The C-library texts are cached: one text per errno value, however many
// threads ask for it first at once.
TEST(ErrorCodeTest, ConcurrentFirstLookupsShareOneText) {
  // The value has to stay unique to this test, or an earlier lookup would fill the cache and there
  // would be no race for the first one.
  constexpr int kCode = 4242;  // asked for nowhere else in this program
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<const char*> texts(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Even threads ask for the positive number and odd ones for the negative, so both signs must
      // end at the same cached text.
      texts[t] = GetErrorMessage(t % 2 == 0 ? kCode : -kCode);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Compares pointers: equal characters at different addresses would mean the text was stored more
  // than once.
  for (const char* text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_EQ(GetErrorMessage(kCode), texts[0]);
}

}  // namespace
}  // namespace dovex::orvo::error
