// Byte-exact exchanges with a peer that speaks the standard protocol. The
// frames here are written out by hand from the protocol's layout, not with
// the layer's encoder, so that both sides stay compatible with other
// implementations.
#include <gtest/gtest.h>

#include <thread>

#include "rpc/channel.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;

namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Request meta for orvo_rpc_test.EchoService/Echo with log_id 7:
//   0a 19 "orvo_rpc_test.EchoService"   service_name (field 1)
//   12 04 "Echo"                        method_name  (field 2)
//   18 07                               log_id       (field 3)
const std::string kRequestMeta = Bytes({0x0a, 0x19}) + "orvo_rpc_test.EchoService" +
                                 Bytes({0x12, 0x04}) + "Echo" + Bytes({0x18, 0x07});
// EchoRequest / EchoResponse {message: "hi"}: 0a 02 "hi".
const std::string kHiMessage = Bytes({0x0a, 0x02}) + "hi";

}  // namespace

TEST(Interop, ServerAnswersAHandEncodedRequestByteForByte) {
  orvo_rpc_test::TestServer server;
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"plain call, correlation id 4660",
       // "PRPC", body 44, meta 40 | meta: 0a 23 <request meta> 20 b4 24 | message
       "PRPC" + Bytes({0, 0, 0, 44, 0, 0, 0, 40, 0x0a, 0x23}) + kRequestMeta +
           Bytes({0x20, 0xb4, 0x24}) + kHiMessage,
       // "PRPC", body 11, meta 7 | 12 02 08 00 (error_code 0) 20 b4 24 | message
       "PRPC" + Bytes({0, 0, 0, 11, 0, 0, 0, 7, 0x12, 0x02, 0x08, 0x00, 0x20, 0xb4, 0x24}) + kHiMessage},
      {"call with a 3-byte attachment, correlation id 1",
       // meta adds 28 03 (attachment_size 3); the attachment trails the message.
       "PRPC" + Bytes({0, 0, 0, 48, 0, 0, 0, 41, 0x0a, 0x23}) + kRequestMeta +
           Bytes({0x20, 0x01, 0x28, 0x03}) + kHiMessage + "att",
       "PRPC" + Bytes({0, 0, 0, 10, 0, 0, 0, 6, 0x12, 0x02, 0x08, 0x00, 0x20, 0x01}) + kHiMessage},
      {"unknown method, correlation id 2",
       "PRPC" + Bytes({0, 0, 0, 37, 0, 0, 0, 37, 0x0a, 0x21}) +
           Bytes({0x0a, 0x19}) + "orvo_rpc_test.EchoService" + Bytes({0x12, 0x04}) + "Nope" +
           Bytes({0x20, 0x02}),
       // 12 37 | 08 ea 07 (1002) 12 32 "Fail to find method=..." | 20 02
       "PRPC" + Bytes({0, 0, 0, 59, 0, 0, 0, 59, 0x12, 0x37, 0x08, 0xea, 0x07, 0x12, 0x32}) +
           "Fail to find method=orvo_rpc_test.EchoService/Nope" + Bytes({0x20, 0x02})},
  };
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, c.request));
    EXPECT_EQ(c.answer, orvo_rpc_test::ReadBytes(fd, c.answer.size()));
  }
  ::close(fd);
}

TEST(Interop, ChannelSendsTheStandardFrameAndReadsAHandEncodedAnswer) {
  // The response member of the answer's meta is optional: peers of the
  // standard library read an answer without it as a success.
  struct Case {
    const char* name;
    std::string meta_before_cid;  // the answer's meta up to the correlation id
  };
  const Case cases[] = {
      {"response meta with error_code 0", Bytes({0x12, 0x02, 0x08, 0x00, 0x20})},
      {"no response meta", Bytes({0x20})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvo_rpc_test::RawListener listener;
    std::string received;
    std::string cid_varint;
    std::thread peer([&] {
      const int fd = listener.Accept();
      // Everything up to the correlation id is fixed; its value is the
      // caller's choice, so it is read back and echoed.
      const std::string fixed = orvo_rpc_test::ReadBytes(fd, 12 + 2 + kRequestMeta.size() + 1);
      received = fixed;
      for (;;) {
        const std::string b = orvo_rpc_test::ReadBytes(fd, 1);
        if (b.empty()) break;
        cid_varint += b;
        if ((static_cast<unsigned char>(b[0]) & 0x80) == 0) break;
      }
      received += cid_varint + orvo_rpc_test::ReadBytes(fd, kHiMessage.size());
      const std::string meta = c.meta_before_cid + cid_varint;
      const std::string answer = "PRPC" + Bytes({0, 0, 0, static_cast<int>(meta.size() + 4), 0, 0, 0,
                                                static_cast<int>(meta.size())}) +
                                 meta + kHiMessage;
      orvo_rpc_test::SendAll(fd, answer);
      orvo_rpc_test::ReadUntilClosed(fd, nullptr);
      ::close(fd);
    });

    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = -1;  // no timeout_ms in the meta
    options.connection_type = "short";
    ASSERT_EQ(0, channel.Init(listener.address().c_str(), &options));
    rpc::Controller cntl;
    cntl.set_log_id(7);
    orvo_rpc_test::EchoRequest request;
    request.set_message("hi");
    orvo_rpc_test::EchoResponse response;
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    peer.join();

    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("hi", response.message());
    const int meta_size = 2 + static_cast<int>(kRequestMeta.size()) + 1 + static_cast<int>(cid_varint.size());
    const std::string expected = "PRPC" + Bytes({0, 0, 0, meta_size + 4, 0, 0, 0, meta_size, 0x0a, 0x23}) +
                                 kRequestMeta + Bytes({0x20}) + cid_varint + kHiMessage;
    EXPECT_EQ(expected, received);
  }
}
