/*
 * Checks the etcd client's conversion and helper code without a running server. Operations are
 * turned into protobuf requests, and hand-built responses and gRPC statuses into results, then
 * compared field by field. Other tests cover which errors are retried, how endpoint lists become
 * channel targets, and how the auth token's reuse time and password are derived. Where logging is
 * part of the behaviour, a LogCapture is created before the calls and its records are searched
 * afterwards, so the order of calls and checks matters there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "log_test_support.h"

namespace dovex::orvo::common::coordinator::etcd {
namespace {

using Bytes = Slice<unsigned char>;

// A connection text must match as a whole, apart from case: a closing full stop or a leading
// "oops: " is enough to miss. Code 14 is retried whatever its text, while the other codes here
// need a matching connection text or an auth token error. So "Connection reset by peer." is
// retried with code 14 but not with code 2.
TEST(RetryClassificationTest, WholeTextsIgnoringCase) {
  struct Case {
    Error error;
    bool connection;
    bool token;
    bool retry;
  } cases[] = {
      {Error(14, "CONNECTION RESET BY PEER"), true, false, true},
      {Error(14, "Connection reset by peer."), false, false, true},  // UNAVAILABLE counts itself
      {Error(2, "Connection reset by peer."), false, false, false},
      {Error(2, "oops: Connection timed out"), false, false, false},
      {Error(4, "etcdserver: request timed out"), true, false, true},
      {Error(14, "keepalive watchdog timeout"), true, false, true},
      {Error(14, "failed to connect to all addresses"), false, false, true},
      {Error(16, "etcdserver: invalid auth token"), false, true, true},
      {Error(0, "etcdserver: invalid auth token"), false, false, false},
      {Error(4, "Deadline Exceeded"), false, false, false},
  };
  for (const auto& c : cases) {
    // This check sees the text alone; the two below also take the code. That is why the invalid
    // token text with code 0 counts as neither a token error nor worth a retry.
    EXPECT_EQ(util::IsConnectionError(c.error.Message()), c.connection) << c.error;
    EXPECT_EQ(util::IsAuthTokenError(c.error), c.token) << c.error;
    EXPECT_EQ(util::IsWorthRetry(c.error), c.retry) << c.error;
  }
}

TEST(ConversionTest, RequestsCarryTheOperation) {
  Op get = Op::OpGet(Bytes(std::string("k\0x", 3)),
                     {OpOption::WithPrefix(), OpOption::WithLimit(10), OpOption::WithRev(4),
                      OpOption::WithSort(SortOption::MOD, SortOption::DESCEND), OpOption::WithKeysOnly()});
  auto range = util::ToRangeRequest(get);
  EXPECT_EQ(range.key(), std::string("k\0x", 3));
  // A prefix becomes the half-open range from the key to the key with its last byte raised by one,
  // here 'x' to 'y'. The zero byte in the middle must survive in both ends.
  EXPECT_EQ(range.range_end(), std::string("k\0y", 3));
  EXPECT_EQ(range.limit(), 10);
  EXPECT_EQ(range.revision(), 4);
  EXPECT_EQ(range.sort_order(), etcdserverpb::RangeRequest::DESCEND);
  EXPECT_EQ(range.sort_target(), etcdserverpb::RangeRequest::MOD);
  EXPECT_TRUE(range.keys_only());

  // A sort whose order is none leaves both sort fields at their defaults.
  auto unsorted = util::ToRangeRequest(Op::OpGet("k", {OpOption::WithSort(SortOption::VALUE, SortOption::NONE)}));
  EXPECT_EQ(unsorted.sort_target(), etcdserverpb::RangeRequest::KEY);

  auto put = util::ToPutRequest(Op::OpPut("k", "v", {OpOption::WithLease(42), OpOption::WithPrevKV()}));
  EXPECT_EQ(put.lease(), 42);
  EXPECT_TRUE(put.prev_kv());
  EXPECT_EQ(util::ToPutRequest(get).key(), "");  // wrong kind: untouched

  auto watch = util::ToWatchCreateRequest(
      Op::OpWatch("w", {OpOption::WithFilterDelete(), OpOption::WithFilterPut()}), 9);
  ASSERT_EQ(watch.create_request().filters_size(), 2);
  // The put filter comes first although the options named delete first: the conversion sets the
  // order, not the caller.
  EXPECT_EQ(watch.create_request().filters(0), etcdserverpb::WatchCreateRequest::NOPUT);
  EXPECT_EQ(watch.create_request().filters(1), etcdserverpb::WatchCreateRequest::NODELETE);
  EXPECT_EQ(watch.create_request().watch_id(), 9);

  Op nested = Op::OpTxn({Cmp::Compare(Cmp::Value("a"), "!=", Bytes())}, {Op::OpDelete("a")}, {});
  // A watch has no counterpart inside a transaction. Its slot is kept as an empty request, so
  // success still has two entries and later ones would keep their positions.
  auto txn = util::ToTxnRequest(Op::OpTxn({}, {nested, Op::OpWatch("x", {})}, {Op::OpGet("b")}));
  ASSERT_EQ(txn.success_size(), 2);
  EXPECT_EQ(txn.success(0).request_txn().compare(0).result(), etcdserverpb::Compare::NOT_EQUAL);
  EXPECT_EQ(txn.success(0).request_txn().compare(0).target(), etcdserverpb::Compare::VALUE);
  EXPECT_EQ(txn.success(1).request_case(), etcdserverpb::RequestOp::REQUEST_NOT_SET);
  EXPECT_EQ(txn.failure(0).request_range().key(), "b");

  // 7 lies outside the enum's values and falls back to EQUAL.
  EXPECT_EQ(util::ToEtcd(static_cast<Cmp::Result>(7)), etcdserverpb::Compare::EQUAL);
  EXPECT_EQ(util::ToEtcd(Cmp::NOT_EQUAL), etcdserverpb::Compare::NOT_EQUAL);
}

TEST(ConversionTest, ResponsesBecomeResults) {
  etcdserverpb::RangeResponse range;
  range.mutable_header()->set_revision(12);
  // The count is 64 bits on the wire but 32 in the result, which keeps the low half: 2^32 + 5
  // becomes 5.
  range.set_count((int64_t{1} << 32) + 5);
  auto* kv = range.add_kvs();
  kv->set_key("k");
  kv->set_value(std::string("v\0w", 3));
  kv->set_mod_revision(11);
  RangeResult r = util::FromEtcd(grpc::Status::OK, range);
  EXPECT_EQ(r.revision, 12);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.kvs[0].value.string(), std::string("v\0w", 3));
  // 2^31 sets just the top bit of the low half, so the narrowed count is negative.
  range.set_count(int64_t{1} << 31);
  EXPECT_EQ(util::FromEtcd(grpc::Status::OK, range).count, INT32_MIN);

  PutResult failed = util::FromEtcd(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), etcdserverpb::PutResponse());
  EXPECT_EQ(failed.error.Code(), 14);
  EXPECT_STREQ(failed.error.Message(), "gone");

  PutResult no_prev = util::FromEtcd(grpc::Status::OK, etcdserverpb::PutResponse());
  EXPECT_TRUE(no_prev.prev_kv.key.empty());
  EXPECT_EQ(no_prev.prev_kv.mod_revision, 0);

  mvccpb::Event odd;
  // proto3 enums are open, so the message keeps the unknown 5. The conversion maps it to kNone and
  // still fills in the key.
  odd.set_type(static_cast<mvccpb::Event::EventType>(5));
  odd.mutable_kv()->set_key("k");
  Event e = util::FromEtcd(odd);
  EXPECT_EQ(e.type, Event::kNone);
  EXPECT_EQ(e.kv.key.string(), "k");
}

// Lines of the capture that contain text.
std::vector<testing::CapturedRecord> LinesWith(testing::LogCapture& capture, const std::string& text) {
  std::vector<testing::CapturedRecord> found;
  for (auto& record : capture.Records()) {
    if (record.message.find(text) != std::string::npos) found.push_back(record);
  }
  return found;
}

// The client's own deadline arrives as DEADLINE_EXCEEDED, the server's as UNKNOWN with Go's
// context text. Both must give the same lock timeout code and message. As the last case shows,
// UNKNOWN alone is not enough: the text decides.
TEST(ConversionTest, ALockNotGrantedInTimeIsTheLockTimeoutWhicheverSideEndedTheCall) {
  for (const grpc::Status& status : {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
                                     grpc::Status(grpc::StatusCode::UNKNOWN, "context deadline exceeded")}) {
    const LockResult lost = util::FromEtcd(status, v3lockpb::LockResponse());
    EXPECT_EQ(lost.error.Code(), 11906) << status.error_message();
    EXPECT_EQ(std::string(lost.error.Message()),
              "The lock was not obtained within the ttl time, please try again.");
    EXPECT_TRUE(lost.key.empty());
  }
  // Other failures keep their own code and text.
  const LockResult refused =
      util::FromEtcd(grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: request timed out"),
                     v3lockpb::LockResponse());
  EXPECT_EQ(refused.error.Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(std::string(refused.error.Message()), "etcdserver: request timed out");
}

TEST(ConversionTest, ACampaignsOutcomeSkipsTheGenericErrorLine) {
  testing::LogCapture capture;
  // A standby's campaign ends at its deadline every few seconds.
  for (const grpc::Status& status : {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
                                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")}) {
    CampaignResult lost = util::FromEtcd(status, v3electionpb::CampaignResponse());
    EXPECT_EQ(lost.error.Code(), status.error_code());
    EXPECT_EQ(std::string(lost.error.Message()), status.error_message());
    EXPECT_EQ(lost.revision, 0);
    EXPECT_TRUE(lost.leader.key.empty());
  }
  // Has to be checked before the put conversion below, which does write an error line.
  EXPECT_TRUE(capture.Records().empty());
  // Other calls keep their error line.
  util::FromEtcd(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), etcdserverpb::PutResponse());
  // Same status as the first campaign above, so the silence there belongs to campaigns and not to
  // the status or the capture.
  EXPECT_EQ(LinesWith(capture, "grpc status, error code:4, msg:Deadline Exceeded").size(), 1u);

  v3electionpb::CampaignResponse won;
  won.mutable_header()->set_revision(9);
  won.mutable_leader()->set_name("/qn/leader");
  won.mutable_leader()->set_key("/qn/leader/694d");
  won.mutable_leader()->set_rev(7);
  won.mutable_leader()->set_lease(5);
  CampaignResult result = util::FromEtcd(grpc::Status::OK, won);
  EXPECT_TRUE(result.error.Ok());
  EXPECT_EQ(result.revision, 9);
  EXPECT_EQ(result.leader.key, "/qn/leader/694d");
  auto lines = LinesWith(capture, "] Campaign success,header revision:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 2);  // info
  EXPECT_EQ(lines[0].channel, "coordinator");
  // The message starts with a prefix that ends in "]", so just the tail is compared. The wording
  // is pinned to the character, "leader rev7" included.
  EXPECT_THAT(lines[0].message, ::testing::EndsWith("] Campaign success,header revision:9,leader name:/qn/leader,"
                                                    "leader key:/qn/leader/694d,leader rev7,leader lease:5"));
}

TEST(EndpointTest, TargetsForOneOrSeveralMembers) {
  std::string out;
  ASSERT_TRUE(shuffle_etcd_uri("127.0.0.1:2379", &out));
  EXPECT_EQ(out, "127.0.0.1:2379");

  // The scheme may stand before the first member, before a later one or be absent; the result has
  // it once, at the front. The order is shuffled, so both orders are accepted.
  for (const std::string uri : {"ipv4:10.0.0.1:2379,10.0.0.2:2379", "10.0.0.1:2379,ipv4:10.0.0.2:2379",
                                "10.0.0.1:2379,10.0.0.2:2379"}) {
    ASSERT_TRUE(shuffle_etcd_uri(uri, &out)) << uri;
    EXPECT_TRUE(out == "ipv4:10.0.0.1:2379,10.0.0.2:2379" || out == "ipv4:10.0.0.2:2379,10.0.0.1:2379") << out;
  }

  // Each member gets a channel of its own, to its target.
  EXPECT_EQ(MemberTargets("127.0.0.1:2379"), std::vector<std::string>{"127.0.0.1:2379"});
  EXPECT_EQ(MemberTargets("etcd1:2379,etcd2:2379"), (std::vector<std::string>{"etcd1:2379", "etcd2:2379"}));
  // A scheme at the head of the list is repeated on each target, and the given order is kept. Host
  // names, as in the case above, get no scheme.
  EXPECT_EQ(MemberTargets("ipv4:10.0.0.2:2379,10.0.0.1:2379"),
            (std::vector<std::string>{"ipv4:10.0.0.2:2379", "ipv4:10.0.0.1:2379"}));

  // An empty member, a trailing comma, a missing port, an empty list and IPv6 addresses are
  // refused. The output string must then keep its old value, and building a client from the same
  // list gives null.
  for (const std::string bad : {"a:1,,b:2", "a:1,", "127.0.0.1", "", "[::1]:2379", "::1:2379"}) {
    std::string untouched = "same";
    EXPECT_FALSE(shuffle_etcd_uri(bad, &untouched)) << bad;
    EXPECT_EQ(untouched, "same");
    ClientConf conf;
    conf.endpoints = bad;
    EXPECT_EQ(NewClient(conf), nullptr) << bad;
  }
}

// The reuse time is a third of the ttl in whole seconds, but at least 1: 300 gives 100, 5 gives 1,
// and 1, 0 and -3 are raised to 1.
TEST(AuthTokenTest, ReuseTimeAndDerivedPassword) {
  struct Case {
    int ttl;
    int64_t checked;
  } cases[] = {{300, 100}, {6, 2}, {5, 1}, {1, 1}, {0, 1}, {-3, 1}};
  for (const auto& c : cases) {
    AuthToken::Options options;
    options.ttl = c.ttl;
    options.user = "root";
    options.pass = "p";
    EXPECT_EQ(AuthToken(nullptr, options).due_after_seconds(), c.checked) << c.ttl;
  }

  AuthToken::Options options;
  options.user = "root";
  options.pass = "0123456789abcdef0123456789abcdef";
  options.pass_mask = "fedcba9876543210fedcba9876543210";
  options.aes_key = "sixteen byte key";
  options.aes_iv = "sixteen bytes iv";
  const std::string pass = AuthToken(nullptr, options).GenPass();
  EXPECT_EQ(pass.size(), 15u);
  EXPECT_EQ(pass, AuthToken(nullptr, options).GenPass());  // stable across holders
  // With the other options unchanged, a different AES key alone must change the derived password.
  options.aes_key = "another key.....";
  EXPECT_NE(pass, AuthToken(nullptr, options).GenPass());

  // 32 bytes are two whole AES blocks, yet the buffer is 48 long: its last 16 bytes stay zero,
  // with no padding block written there. The encoding below includes them.
  const auto cipher = AuthToken::AesEncrypt(std::string(32, 'x'), "k", "i");
  ASSERT_EQ(cipher.size(), 48u);
  for (size_t i = 32; i < 48; ++i) EXPECT_EQ(cipher[i], 0);
  // 48 bytes are 16 groups of three, each giving four characters, so the text needs no '=' at its
  // end.
  const std::string encoded = AuthToken::Base64Encode(cipher.data(), 48);
  EXPECT_EQ(encoded.size(), 65u);  // 64 characters and the closing newline
  EXPECT_EQ(encoded.back(), '\n');
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator::etcd
