// Key-value operations of the "orvo" backend against the fake cluster: what
// goes on the wire and how answers and failures become results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../thrown_text.h"
#include "log_test_support.h"
#include "orvo_test_util.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::KV;
using common::coordinator::KeyValue;
using common::coordinator::OpOption;
using Bytes = common::coordinator::Slice<unsigned char>;

// Each test gets a fresh cluster and client, so call counts and stored keys start from nothing.
class OrvoKVTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can use `client_` without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok());
    client_ = ConnectOrvo(cluster_);
    ASSERT_NE(client_, nullptr);
  }
  KV* kv() { return client_->kv(); }
  // Reads back the latest request of a method, so the call has to be finished first; the tests
  // wait with `Get()` on the result before they ask.
  template <typename Message>
  Message Sent(const std::string& method) {
    return cluster_.book().last_request<Message>(method);
  }

  // Declared before the client, so it is destroyed after it and the servers are still there while
  // the client shuts down.
  FakeKvCluster cluster_;
  std::shared_ptr<common::coordinator::Client> client_;
};

// Empty keys and empty batches are refused with 13000 before a request is made.
TEST_F(OrvoKVTest, InvalidAndUnofferedOperationsAnswerAtOnce) {
  EXPECT_EQ(kv()->Put("", "v").Get().error.Code(), 13000);
  EXPECT_EQ(kv()->Get("").Get().error.Code(), 13000);
  EXPECT_EQ(kv()->Delete("").Get().error.Code(), 13000);
  EXPECT_EQ(kv()->BatchPut({}).Get().error.Code(), 13000);
  EXPECT_EQ(kv()->BatchGet({}).Get().error.Code(), 13000);
  // One empty key refuses the whole batch, even behind two good records. The repeated key "a" has
  // no bearing on the code.
  KeyValue a, empty;
  a.key = "a";
  EXPECT_EQ(kv()->BatchPut({a, a, empty}).Get().error.Code(), 13000);
  EXPECT_EQ(kv()->BatchGet({Bytes("a"), Bytes("")}).Get().error.Code(), 13000);
  EXPECT_EQ(cluster_.book().calls("Put") + cluster_.book().calls("Get") + cluster_.book().calls("GetRange") +
                cluster_.book().calls("DeleteRange"),
            0);

  auto compact = kv()->Compact(5).Get();
  EXPECT_EQ(compact.error.Code(), 1);
  EXPECT_STREQ(compact.error.Message(), "Do not implement");
  // Unlike `Compact`, which answers with an error, these two return a result that is not valid, so
  // a caller must ask `Valid()` before waiting on it.
  EXPECT_FALSE(kv()->GetKeyRevisions("a", 3).Valid());
  EXPECT_FALSE(kv()->Do(common::coordinator::Op::OpGet("a")).Valid());
  // The clash of options is thrown by the call itself and does not arrive as an error in the
  // result.
  EXPECT_EQ(ThrownText([&] { kv()->Get("a", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }),
            "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one");
}

// Where two options set the range end, the later one wins: `WithRange("c")` then `WithPrefix`
// sends "b", while the reverse order sends "c".
TEST_F(OrvoKVTest, ReadOptionsBecomeRequestFields) {
  struct Case {
    std::vector<OpOption> options;
    std::string range_end;
  } cases[] = {
      {{}, ""},
      {{OpOption::WithPrefix()}, "b"},
      {{OpOption::WithFromKey()}, std::string(1, '\0')},
      {{OpOption::WithRange("c")}, "c"},
      {{OpOption::WithRange("c"), OpOption::WithPrefix()}, "b"},
      {{OpOption::WithPrefix(), OpOption::WithRange("c")}, "c"},
  };
  for (const Case& c : cases) {
    // Get takes an initializer list, so the cases go through Get one by one.
    switch (c.options.size()) {
      case 0: kv()->Get("a").Get(); break;
      case 1: kv()->Get("a", {c.options[0]}).Get(); break;
      default: kv()->Get("a", {c.options[0], c.options[1]}).Get(); break;
    }
    const auto sent = Sent<orvorpcpb::KvRangeGetRequest>("GetRange");
    EXPECT_EQ(sent.key(), "a");
    EXPECT_EQ(sent.range_end(), c.range_end) << c.options.size();
  }
  // The limit is passed on as given, so -1 reaches the server unchanged.
  kv()->Get("a", {OpOption::WithLimit(-1), OpOption::WithKeysOnly(), OpOption::WithMinModRev(4)}).Get();
  auto sent = Sent<orvorpcpb::KvRangeGetRequest>("GetRange");
  EXPECT_EQ(sent.limit(), -1);
  EXPECT_TRUE(sent.keys_only());
  EXPECT_EQ(sent.min_mod_revision(), 4);
  EXPECT_EQ(sent.shard_sn(), 0);  // the first shard of the view, whatever the key
  EXPECT_EQ(sent.view_version(), 1u);

  // 0xff cannot be raised, so it is dropped and 'a' becomes 'b'.
  kv()->Get(std::string("a\xff", 2), {OpOption::WithPrefix()}).Get();
  EXPECT_EQ(Sent<orvorpcpb::KvRangeGetRequest>("GetRange").range_end(), "b");

  // Without a range option the end stays empty, which stands for the one key.
  kv()->Delete("k").Get();
  auto deleted = Sent<orvorpcpb::KvRangeDeleteRequest>("DeleteRange");
  EXPECT_EQ(deleted.key_start(), "k");
  EXPECT_EQ(deleted.key_end(), "");
  EXPECT_FALSE(deleted.prev_kv());
  kv()->Delete("k", {OpOption::WithPrefix(), OpOption::WithPrevKV(), OpOption::WithCheckWatch()}).Get();
  deleted = Sent<orvorpcpb::KvRangeDeleteRequest>("DeleteRange");
  EXPECT_EQ(deleted.key_end(), "l");
  EXPECT_TRUE(deleted.prev_kv());
  EXPECT_TRUE(deleted.check_watch_kv());
}

TEST_F(OrvoKVTest, WritesAndReadsComeBackFromTheIndexServers) {
  // The value holds a zero byte, so its length is given explicitly; as a plain C string it would
  // end after "v". Store and read must both return three bytes.
  auto put = kv()->Put("k1", std::string("v\0x", 3)).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  // The put reports the key it wrote in `prev_kv`, even though the store held no earlier record
  // for it.
  EXPECT_EQ(put.prev_kv.key.string(), "k1");
  EXPECT_EQ(cluster_.store().Value("k1"), std::string("v\0x", 3));

  auto got = kv()->Get("k1").Get();
  ASSERT_TRUE(got.error.Ok());
  ASSERT_EQ(got.kvs.size(), 1u);
  EXPECT_EQ(got.kvs[0].value.string(), std::string("v\0x", 3));
  EXPECT_EQ(got.count, 1);
  EXPECT_GT(got.kvs[0].mod_revision, 0);

  auto deleted = kv()->Delete("k1", {OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(deleted.error.Ok());
  EXPECT_EQ(deleted.deleted, 1);
  ASSERT_EQ(deleted.prev_kvs.size(), 1u);
  EXPECT_EQ(deleted.prev_kvs[0].key.string(), "k1");
  EXPECT_TRUE(kv()->Get("k1").Get().kvs.empty());
}

// Checks a code sent by the server, a call that fails in transport and an answer without content.
// The first two keep their code and message, and none of the three yields a record.
TEST_F(OrvoKVTest, FailuresReachTheResult) {
  FakeReply server_error;
  server_error.code = 7;
  server_error.msg = "x";
  FakeReply failed_call;
  failed_call.fail_call = true;
  FakeReply no_record;
  no_record.empty = true;
  struct Case {
    FakeReply reply;
    int code;
    std::string message;
  } cases[] = {
      {server_error, 7, "x"},
      {failed_call, -12308, "connect fail"},
      // An answer to a write with neither record nor error code: the server
      // applied it, so it is a success, with no record to report.
      {no_record, 0, ""},
  };
  // `Put` and `BatchPut` both travel as the "Put" method. A scripted reply serves one call, so it
  // is scripted again before the second.
  for (const Case& c : cases) {
    cluster_.book().Script("Put", {c.reply});
    auto put = kv()->Put("k", "v").Get();
    EXPECT_EQ(put.error.Code(), c.code);
    EXPECT_EQ(std::string(put.error.Message()), c.message);
    EXPECT_TRUE(put.prev_kv.key.empty());
    cluster_.book().Script("Put", {c.reply});
    auto batch = kv()->BatchPut({KeyValue{"k", "v"}}).Get();
    EXPECT_EQ(batch.error.Code(), c.code);
    EXPECT_EQ(std::string(batch.error.Message()), c.message);
    EXPECT_TRUE(batch.kvs.empty());
  }
  // A failed read must leave the records and the count empty, so that a caller who skips the error
  // sees no stale data.
  cluster_.book().Script("GetRange", {server_error});
  auto got = kv()->Get("k").Get();
  EXPECT_EQ(got.error.Code(), 7);
  EXPECT_TRUE(got.kvs.empty());
  EXPECT_EQ(got.count, 0);
  // Empty answers to reads are successes.
  FakeReply empty;
  empty.empty = true;
  cluster_.book().Script("GetRange", {empty});
  EXPECT_TRUE(kv()->Get("k").Get().error.Ok());
  // `BatchGet` uses the "Get" method while a plain `Get` uses "GetRange", so the empty reply has
  // to be scripted under the other name here.
  cluster_.book().Script("Get", {empty});
  EXPECT_TRUE(kv()->BatchGet({Bytes("k")}).Get().error.Ok());
}

// The puts and the batch read leave `revision` at 0 even on success, so 0 there does not mean that
// nothing was written or found.
TEST_F(OrvoKVTest, OnlyGetAndDeleteTakeTheAnswersRevision) {
  EXPECT_EQ(kv()->Put("k1", "v1").Get().revision, 0);
  const auto batch = kv()->BatchPut({KeyValue{"k2", "v2"}}).Get();
  // Makes sure the 0 below comes from a successful call and not from a failed one.
  ASSERT_TRUE(batch.error.Ok());
  EXPECT_EQ(batch.revision, 0);
  const auto both = kv()->BatchGet({Bytes("k1"), Bytes("k2")}).Get();
  ASSERT_EQ(both.kvs.size(), 2u);
  EXPECT_EQ(both.revision, 0);
  // The index servers do answer with revisions.
  EXPECT_GT(kv()->Get("k1").Get().revision, 0);
  EXPECT_GT(kv()->Delete("k1").Get().revision, 0);
}

// A failed read hands its code to the view refresh before it logs the
// failure; a failed write logs first.
TEST_F(OrvoKVTest, AFailedCallAndTheViewRefreshInTheOrderOfItsKind) {
  FakeReply failed;
  failed.fail_call = true;
  // Both texts are searched for as parts of log messages, so their wording and spacing, including
  // the double space, must match the client's log lines exactly.
  constexpr char kHook[] = "Handle Io  async update indexview:-12308";
  constexpr char kFailed[] = "rpc failed: code = -12308 message=connect fail";
  const struct {
    const char* method;
    std::function<void(KV*)> call;
    std::vector<std::string> order;
  } cases[] = {
      {"Put", [](KV* kv) { kv->Put("k", "v").Get(); }, {kFailed, kHook}},
      {"Put", [](KV* kv) { kv->BatchPut({KeyValue{"k", "v"}}).Get(); }, {kFailed, kHook}},
      {"GetRange", [](KV* kv) { kv->Get("k").Get(); }, {kHook, kFailed}},
      {"Get", [](KV* kv) { kv->BatchGet({Bytes("k")}).Get(); }, {kHook, kFailed}},
      {"DeleteRange", [](KV* kv) { kv->Delete("k").Get(); }, {kHook, kFailed}},
  };
  // The vectors are compared whole, so a line that is missing, logged twice or out of order fails
  // the case.
  for (const auto& c : cases) {
    cluster_.book().Script(c.method, {failed});
    // A new capture for each case keeps the lines of the previous call out of the order being
    // checked.
    LogCapture capture;
    // The call waits for its result, and the log is read straight afterwards, so both lines have
    // to be written before the result is handed over.
    c.call(kv());
    std::vector<std::string> order;
    for (const auto& record : capture.Records()) {
      for (const char* text : {kHook, kFailed}) {
        if (record.message.find(text) != std::string::npos) order.push_back(text);
      }
    }
    EXPECT_EQ(order, c.order) << c.method;
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
