/*
 * Checks an error value that keeps its code as zero or a negative number and looks its message up
 * when first asked. Once a message is present, copies share it, which the tests show by comparing
 * the const char* addresses. Clear, move and assignment must therefore change one object without
 * disturbing the text another still holds. An error with code 0 has no message, whatever text it
 * was given.
 */
#include "common/error.h"

#include <climits>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

std::string Printed(const Error& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(ErrorTest, StoresTheNegatedMagnitude) {
  // Either sign of 11203 is stored as -11203. Folding towards the negative side cannot overflow:
  // INT_MAX becomes -INT_MAX, and INT_MIN is kept as it is.
  const struct {
    Error error;
    int code;
  } cases[] = {
      {Error(), 0},
      {Error(nullptr), 0},
      {Error(0), 0},
      {Error(11203), -11203},
      {Error(-11203), -11203},
      {Error(error::IDX_ERR_SHARD_NOT_FOUND), -13602},
      {Error(INT_MIN), INT_MIN},
      {Error(INT_MAX), -INT_MAX},
      {Error(5, "five"), -5},
      {Error::NoError(), 0},
      {Error::NewError(12204), -12204},
      {Error::NewError(error::QN_ERR_POOL_NOT_EXIST), -12201},
      {Error::WithMessage(-7, "seven"), -7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.Code(), c.code) << c.code;
}

TEST(ErrorTest, MessageAndPrintedForm) {
  // Taken from the library at run time, because the wording belongs to the platform.
  const std::string enoent = std::generic_category().message(2);
  // Passing a text, even a null or empty one, turns the lookup off: Error(5, nullptr) prints only
  // its code, while Error(2) gets the C library's message.
  const struct {
    Error error;
    std::string message;
    std::string printed;
  } cases[] = {
      {Error(), "", "{code: 0}"},
      {Error(11203), "read config failed", "{code: -11203, message: \"read config failed\"}"},
      {Error(0, "ignored"), "", "{code: 0}"},  // success never has a message
      {Error(5, nullptr), "", "{code: -5}"},
      {Error(13602, ""), "", "{code: -13602}"},  // an empty message is not replaced
      {Error(13602, "shard 9"), "shard 9", "{code: -13602, message: \"shard 9\"}"},
      {Error(12109), "", "{code: -12109}"},  // the table text itself is empty
      {Error(2), enoent, "{code: -2, message: \"" + enoent + "\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Message(), c.message) << c.printed;
    EXPECT_EQ(Printed(c.error), c.printed);
  }
}

TEST(ErrorTest, MessageIsFetchedOnceAndSharedByLaterCopies) {
  Error original(11203);
  const char* text = original.Message();
  EXPECT_EQ(original.Message(), text);
  Error copy(original);
  EXPECT_EQ(copy.Message(), text);  // shares the text, no new lookup
  Error assigned(1, "other");
  // Assignment drops "other" and takes over the text that was already fetched.
  assigned = original;
  EXPECT_EQ(assigned.Message(), text);
}

TEST(ErrorTest, CopiesMadeBeforeTheFirstLookupFetchTheirOwnText) {
  Error original(11203);
  Error copy(original);
  EXPECT_STREQ(original.Message(), "read config failed");
  EXPECT_STREQ(copy.Message(), "read config failed");
  // The texts are equal but the addresses differ, since each object made its own lookup after the
  // copy.
  EXPECT_NE(original.Message(), copy.Message());
}

// Clearing one error must not touch the message of copies that share it.
TEST(ErrorTest, ClearLeavesCopiesIntact) {
  const struct {
    const char* name;
    Error error;
  } cases[] = {
      {"given message", Error(13602, "shard 9")},
      {"looked-up message", Error(11203)},
  };
  for (const auto& c : cases) {
    // The table entries are const, so a copy is what gets cleared.
    Error cleared(c.error);
    const std::string message = cleared.Message();
    const char* before_clear = cleared.Message();
    // Made after the lookup, so it shares the text. It keeps that text alive, and with it the
    // pointer in before_clear, once the other object is cleared.
    Error copy(cleared);
    cleared.Clear();
    EXPECT_EQ(cleared.Code(), 0) << c.name;
    EXPECT_STREQ(cleared.Message(), "") << c.name;
    EXPECT_EQ(Printed(cleared), "{code: 0}") << c.name;
    EXPECT_EQ(copy.Code(), c.error.Code()) << c.name;
    EXPECT_EQ(copy.Message(), message) << c.name;
    EXPECT_EQ(before_clear, message) << c.name;  // still valid, still the text
  }
}

TEST(ErrorTest, MoveLeavesTheSourceSuccessful) {
  Error source(13602, "shard 9");
  const char* text = source.Message();
  Error moved(std::move(source));
  EXPECT_EQ(moved.Code(), -13602);
  // The move hands over the same text, so pointers obtained from the source stay valid.
  EXPECT_EQ(moved.Message(), text);
  EXPECT_EQ(source.Code(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(source.Message(), "");

  Error target(11203, "old");
  target = std::move(moved);
  EXPECT_EQ(target.Code(), -13602);
  EXPECT_EQ(target.Message(), text);
  EXPECT_EQ(moved.Code(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(moved.Message(), "");
}

TEST(ErrorTest, CopyAssignmentTakesTheOthersMessageOrNone) {
  Error with_message(5, "five");
  Error code_only(11203);
  with_message = code_only;  // drops "five": the code's table text applies
  EXPECT_EQ(with_message.Code(), -11203);
  EXPECT_STREQ(with_message.Message(), "read config failed");

  Error target(11203);
  target = Error(6, "six");
  EXPECT_EQ(target.Code(), -6);
  EXPECT_STREQ(target.Message(), "six");

  Error& self = target;
  // Self-assignment must not release the message before taking it over, or "six" would be lost.
  target = self;
  EXPECT_EQ(target.Code(), -6);
  EXPECT_STREQ(target.Message(), "six");
}

}  // namespace
}  // namespace dovex::orvo::common
