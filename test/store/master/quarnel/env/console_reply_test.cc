// A console answer written in blocks reaches the caller through the RPC
// layer byte for byte, without being put in the response message; an answer
// too large to send says so instead.
#include "store/master/quarnel/env/console_reply.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "orvoconsole.pb.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "store/master/quarnel/env/answer_text.h"

namespace dovex::orvo::store::qn {
namespace {

// A text written every way a writer does: bytes, runs, single characters,
// through the stream, and parts adopted whole; `expected` gets the same
// bytes in one string.
using Writer = std::function<void(AnswerText* text, std::string* expected)>;

void Bytes(AnswerText* text, std::string* expected, const std::string& bytes) {
  text->append(bytes);
  *expected += bytes;
}

const std::map<std::string, Writer>& Writers() {
  static const std::map<std::string, Writer> writers = {
      {"empty", [](AnswerText*, std::string*) {}},
      {"short", [](AnswerText* text, std::string* expected) { Bytes(text, expected, "Success"); }},
      {"blocks",
       [](AnswerText* text, std::string* expected) {
         // Past several blocks, with writes that cross their ends.
         for (int row = 0; row < 60000; ++row) {
           text->stream() << "row " << row << ", value=" << row * 7 << '\n';
           *expected += "row " + std::to_string(row) + ", value=" + std::to_string(row * 7) + "\n";
           text->append(static_cast<size_t>(row % 5), ' ');
           expected->append(static_cast<size_t>(row % 5), ' ');
           text->push_back('|');
           *expected += '|';
         }
         Bytes(text, expected, std::string(3 * AnswerText::kBlockBytes + 17, 'x'));
       }},
      {"adopted parts",
       [](AnswerText* text, std::string* expected) {
         Bytes(text, expected, "head;");
         for (int part = 0; part < 3; ++part) {
           std::string block(700000 + part, static_cast<char>('a' + part));
           *expected += block;
           text->AppendBlock(std::move(block));
           Bytes(text, expected, "|" + std::to_string(part));
         }
       }},
  };
  return writers;
}

// Answers "<writer name>" with that writer's text through ReplyAndFinish,
// noting the response message's size when the call completes.
class WritingService : public ::console::CommandService {
 public:
  void DealCommand(google::protobuf::RpcController* controller,
                   const ::console::CommandRequest* request, ::console::CommandResponse* response,
                   google::protobuf::Closure* done) override {
    AnswerText text;
    std::string expected;
    Writers().at(request->command(0))(&text, &expected);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.ToString(), expected);
    auto ctx = std::make_shared<RpcContext>(
        request, response, done,
        [](std::shared_ptr<RpcContext> call) {
          message_bytes = call->response->ByteSizeLong();
          call->done->Run();
        },
        controller);
    ReplyAndFinish(ctx, std::move(text));
  }
  static inline size_t message_bytes = 0;
};

class ConsoleReplyTest : public ::testing::Test {
 protected:
  // The answer the caller reads; "<failed: text>" when the call failed.
  std::string Call(const std::string& writer) {
    ::console::CommandRequest request;
    request.add_command(writer);
    ::console::CommandResponse response;
    rpc::Controller cntl;
    ::console::CommandService_Stub(server_.channel()).DealCommand(&cntl, &request, &response,
                                                                  nullptr);
    return cntl.Failed() ? "<failed: " + cntl.ErrorText() + ">" : response.result();
  }

  WritingService service_;
  dovex::orvo::testing::LoopbackServer server_{{&service_}};
};

TEST_F(ConsoleReplyTest, AnAnswerArrivesWholeAndIsNeverCopiedIntoTheResponse) {
  ASSERT_TRUE(server_.ok());
  for (const auto& [name, write] : Writers()) {
    SCOPED_TRACE(name);
    AnswerText unused;
    std::string expected;
    write(&unused, &expected);
    WritingService::message_bytes = 1;
    const std::string answer = Call(name);
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected);
    EXPECT_EQ(WritingService::message_bytes, 0u);
  }
}

TEST_F(ConsoleReplyTest, AnAnswerTooLargeToSendSaysSo) {
  ASSERT_TRUE(server_.ok());
  gflags::FlagSaver saver;
  rpc::FLAGS_max_response_body_size = 3 << 20;
  AnswerText unused;
  std::string parts, blocks;
  Writers().at("adopted parts")(&unused, &parts);
  Writers().at("blocks")(&unused, &blocks);
  ASSERT_LT(parts.size(), size_t{3} << 20);
  EXPECT_TRUE(Call("adopted parts") == parts);
  EXPECT_EQ(Call("blocks"), "Answer not sent: it is " + std::to_string(blocks.size()) +
                                " bytes, more than the master sends in one answer "
                                "(max_response_body_size=3145728 bytes).\n");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
