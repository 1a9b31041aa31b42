// Closures, error names, addresses, connection type names.
#include <gtest/gtest.h>

#include <string>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "rpc/errors.h"

namespace rpc = dovex::orvo::rpc;

namespace {

// Target for the bound member call. Four joins its arguments in order, so the one string proves
// that each arrived in its own place: 1, "x", 'y' and 2.0 give "1xy2", the double being cast to
// int to keep std::to_string from printing "2.000000".
struct Recorder {
  std::string seen;
  void Four(int a, const std::string& b, char c, double d) {
    seen = std::to_string(a) + b + c + std::to_string(static_cast<int>(d));
  }
};

std::string g_free;
// Leaves two traces: the counter tells how often it ran, and the global keeps the text, which is
// taken by value and so must have been stored in the closure until Run.
void FreeFunction(int* counter, std::string text) {
  ++*counter;
  g_free = text;
}

}  // namespace

TEST(Utilities, NewCallbackBindsArgumentsAndRunsOnce) {
  int counter = 0;
  google::protobuf::Closure* free_cb = rpc::NewCallback(&FreeFunction, &counter, std::string("bound"));
  free_cb->Run();  // deletes itself
  EXPECT_EQ(1, counter);
  EXPECT_EQ("bound", g_free);

  Recorder recorder;
  rpc::NewCallback(&recorder, &Recorder::Four, 1, std::string("x"), 'y', 2.0)->Run();
  EXPECT_EQ("1xy2", recorder.seen);

  // The reference count serves as a leak check. The lambda's capture holds a second reference, so
  // the count is back at 1 only if Run destroyed the lambda along with the closure.
  auto owned = std::make_shared<int>(0);
  rpc::NewCallback([owned](int v) { *owned = v; }, 9)->Run();
  EXPECT_EQ(9, *owned);
  EXPECT_EQ(1, owned.use_count());  // the closure and its copy are gone
}

TEST(Utilities, ClosureGuardRunsOnEveryWayOut) {
  int runs = 0;
  { rpc::ClosureGuard guard(rpc::NewCallback([&runs] { ++runs; })); }
  EXPECT_EQ(1, runs);
  // Unwinding destroys the guard before the handler is entered, so the second closure has already
  // run when the count is checked.
  try {
    rpc::ClosureGuard guard(rpc::NewCallback([&runs] { ++runs; }));
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(2, runs);
  google::protobuf::Closure* kept = nullptr;
  {
    rpc::ClosureGuard guard(rpc::NewCallback([&runs] { ++runs; }));
    // After release the guard's destructor has nothing to run, and the closure belongs to the
    // caller, who must run it for it to be freed.
    kept = guard.release();
    EXPECT_TRUE(guard.empty());
  }
  EXPECT_EQ(2, runs);
  kept->Run();
  EXPECT_EQ(3, runs);
}

TEST(Utilities, ErrorNames) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {{1001, "ENOSERVICE"}, {1002, "ENOMETHOD"},     {1003, "EREQUEST"},
                        {1008, "ERPCTIMEDOUT"}, {1011, "EOVERCROWDED"}, {2001, "EINTERNAL"},
                        {2003, "ELOGOFF"},    {1000, nullptr},         {2, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const char* name = rpc::ErrnoName(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, name);
    } else {
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(c.name, name);
    }
  }
  EXPECT_TRUE(rpc::Errno_IsValid(1008));
}

// An error text longer than a controller keeps is cut before a character it
// would split: a peer's text quoted in it keeps the answer UTF-8.
TEST(Utilities, ErrorTextsCutShortEndOnAWholeCharacter) {
  // 1,021 bytes leave room for two more below the limit of 1,023, so each row decides what happens
  // at that edge. The last row starts from 1,020, which puts the end of a four-byte character one
  // byte over.
  const std::string a(1021, 'a');
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {a + "bc", a + "bc"},                                  // 1,023 bytes: whole
      {a + "b\xC3\xA9", a + "b"},                          // é would lose its tail
      {a + "\xC3\xA9" "c", a + "\xC3\xA9"},                // é whole, c past the end
      {a + "\xE2\x82\xAC", a},                             // € would keep 2 of 3 bytes
      {a.substr(1) + "\xF0\x9F\x98\x80", a.substr(1)},     // 😀 would keep 3 of 4
  };
  for (const auto& c : cases) {
    rpc::Controller cntl;
    cntl.SetFailed(rpc::EREQUEST, "%s", c.text.c_str());
    EXPECT_EQ(cntl.ErrorText(), c.kept) << c.text.size() << " bytes";
  }
}

TEST(Utilities, EndPointsAndConnectionTypes) {
  rpc::EndPoint ep;
  ASSERT_TRUE(rpc::ParseEndPoint("10.0.0.12:9210", &ep));
  EXPECT_EQ("10.0.0.12:9210", ep.ToString());
  // In turn: no port, an empty port, no host, a port one above 65,535, an octet above 255, a name
  // where only numbers are parsed, and a letter after the port's digits.
  for (const char* bad : {"10.0.0.1", "10.0.0.1:", ":80", "10.0.0.1:65536", "10.0.0.300:1", "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(rpc::ParseEndPoint(bad, &ep)) << bad;
  }
  ASSERT_TRUE(rpc::ResolveEndPoint("localhost:80", &ep));
  EXPECT_EQ("127.0.0.1:80", ep.ToString());

  EXPECT_EQ(rpc::CONNECTION_TYPE_SHORT, rpc::AdaptiveConnectionType("short"));
  EXPECT_EQ(rpc::CONNECTION_TYPE_POOLED, rpc::AdaptiveConnectionType(std::string("pooled")));
  EXPECT_EQ(rpc::CONNECTION_TYPE_SINGLE, rpc::AdaptiveConnectionType("single"));
  // Names are matched with their case, so a capital letter makes a known type unknown.
  EXPECT_EQ(rpc::CONNECTION_TYPE_UNKNOWN, rpc::AdaptiveConnectionType("Short"));
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.connection_type = "bogus";
  EXPECT_EQ(-1, channel.Init("127.0.0.1:1", &options));
  // A balancer name is refused for a single plain address, while an empty name makes the same call
  // succeed.
  EXPECT_EQ(-1, channel.Init("127.0.0.1:1", "rr", nullptr));
  EXPECT_EQ(0, channel.Init("127.0.0.1:1", "", nullptr));
}
