// Stream benchmark: messages written as fast as the window allows over
// streams of the project's RPC layer, beside gRPC client streams (one
// writer thread per stream, its flow control) on loopback, in one process.
// Prints messages/s and MB/s at each message size and number of streams.
//
//   rpc_stream_bench [--seconds=2] [--sizes=64,65536] [--streams=1,64]
#include <gflags/gflags.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_bench.pb.h"
#include "echo_bench_grpc.grpc.pb.h"
#include "int_list.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/stream.h"

DEFINE_double(seconds, 2, "Measured seconds per point (after a short warm-up)");
DEFINE_string(sizes, "64,65536", "Message sizes in bytes");
DEFINE_string(streams, "1,64", "Numbers of streams written at once");
DEFINE_int32(writer_threads, 8, "Most threads writing the RPC layer's streams");

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_bench::EchoMessage;
using Clock = std::chrono::steady_clock;

namespace {

// What the receiving side got.
struct Received {
  // Both totals keep growing across all points of a run and are never set back, so a rate has to
  // come from the difference of two readings. They are atomic because receiving threads add while
  // the measuring thread reads.
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytes{0};
};

struct Result {
  double messages_per_s = 0;
  double mb_per_s = 0;
};

// Lets the writers run, and measures what arrives over the window.
Result Measure(Received* received, std::atomic<bool>* stop) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const int64_t m0 = received->messages.load(), b0 = received->bytes.load();
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(FLAGS_seconds));
  // The sleep may overrun, so the rates divide by the time that really passed and not by the flag.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const int64_t m1 = received->messages.load(), b1 = received->bytes.load();
  // Stopped only after the second reading, so the writers are at full speed for the whole window.
  // The callers join their writers next and rely on this store to end them.
  stop->store(true);
  // For example, 2,000,000 messages of 64 bytes in 2 s give 1,000,000 messages/s and 64 MB/s, an
  // MB being 10^6 bytes.
  return Result{(m1 - m0) / elapsed, (b1 - b0) / elapsed / 1e6};
}

// ---- the project's RPC layer ----

class CountingHandler : public rpc::StreamInputHandler {
 public:
  explicit CountingHandler(Received* received) : received_(received) {}
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    int64_t bytes = 0;
    // Summed locally first, so a batch costs one atomic addition per counter however many messages
    // it holds.
    for (size_t i = 0; i < size; ++i) bytes += messages[i]->size();
    received_->messages += size;
    received_->bytes += bytes;
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {}

 private:
  Received* received_;
};

// Accepts every offered stream into the counting handler.
class SinkService : public orvo_rpc_bench::EchoService {
 public:
  explicit SinkService(CountingHandler* handler) : handler_(handler) {}
  void Echo(google::protobuf::RpcController* controller, const EchoMessage*, EchoMessage*,
            google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    rpc::StreamOptions options;
    options.handler = handler_;
    rpc::StreamId id;
    // A failure set here reaches RunOrvo as a failed Echo call, which ends that point.
    if (rpc::StreamAccept(&id, *static_cast<rpc::Controller*>(controller), &options) != 0) {
      controller->SetFailed("cannot accept the stream");
    }
  }

 private:
  CountingHandler* handler_;
};

// Opens each stream with an Echo call of its own, then shares the streams among a few writer
// threads. When the channel or a stream cannot be opened it returns a zeroed Result, which the
// table shows as 0.
Result RunOrvo(const std::string& address, Received* received, int size, int streams) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  if (channel.Init(address.c_str(), &options) != 0) return {};
  std::vector<rpc::StreamId> ids;
  for (int i = 0; i < streams; ++i) {
    rpc::Controller cntl;
    rpc::StreamId id;
    // Created on the controller before the call, so that the Echo made with the same controller
    // offers the stream to the server.
    rpc::StreamCreate(&id, cntl, nullptr);  // write-only: no handler
    EchoMessage request, response;
    orvo_rpc_bench::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      std::fprintf(stderr, "cannot open a stream: %s\n", cntl.ErrorText().c_str());
      return {};
    }
    ids.push_back(id);
  }
  const rpc::IOBuf message(std::string(size, 'x'));
  std::atomic<bool> stop{false};
  // Never more threads than streams, so every thread t has at least the stream ids[t], which the
  // wait below depends on.
  const int threads = std::min(streams, FLAGS_writer_threads);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        bool wrote = false;
        // Thread t takes every threads-th stream: with 64 streams and 8 threads, thread 3 writes
        // 3, 11, 19 and so on to 59. No stream has two writers. Each is written until it refuses a
        // message, then the next has its turn.
        for (size_t i = t; i < ids.size(); i += threads) {
          while (rpc::StreamWrite(ids[i], message) == 0) wrote = true;
        }
        if (!wrote) {  // every window of ours is full
          timespec due;
          clock_gettime(CLOCK_REALTIME, &due);
          // The deadline is a point in time 1 ms ahead, not a duration. The wait watches only the
          // thread's first stream, so it is kept short to notice room in the others, or the stop
          // flag, soon.
          due.tv_nsec += 1000000;
          // Nanoseconds must stay below 10^9: 999,500,000 plus 1,000,000 carries into one more
          // second and 500,000.
          if (due.tv_nsec >= 1000000000) due.tv_sec += 1, due.tv_nsec -= 1000000000;
          rpc::StreamWait(ids[t], &due);
        }
      }
    });
  }
  const Result result = Measure(received, &stop);
  for (auto& w : writers) w.join();
  // Closed only after the joins, since the writers use these ids until they end.
  for (rpc::StreamId id : ids) rpc::StreamClose(id);
  return result;
}

// ---- gRPC: a synchronous client stream per writer thread ----

class GrpcSink : public orvo_rpc_bench::GrpcEchoService::Service {
 public:
  explicit GrpcSink(Received* received) : received_(received) {}
  grpc::Status Sink(grpc::ServerContext*, grpc::ServerReader<EchoMessage>* reader, EchoMessage*) override {
    EchoMessage message;
    // Read returns false once the client has called WritesDone or the call has broken, which ends
    // this handler.
    while (reader->Read(&message)) {
      received_->messages += 1;
      // Only the payload is counted, without the protobuf encoding around it, to match the raw
      // message size counted on the other side.
      received_->bytes += message.payload().size();
    }
    return grpc::Status::OK;
  }

 private:
  Received* received_;
};

// All streams share one channel, and each gets a thread of its own, because a synchronous Write
// blocks its caller. The writer_threads flag does not limit them.
Result RunGrpc(int port, Received* received, int size, int streams) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = orvo_rpc_bench::GrpcEchoService::NewStub(channel);
  EchoMessage message;
  message.set_payload(std::string(size, 'x'));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < streams; ++i) {
    writers.emplace_back([&] {
      grpc::ClientContext ctx;
      EchoMessage reply;
      auto writer = stub->Sink(&ctx, &reply);
      // The body is empty because Write itself waits when flow control holds the stream back; it
      // returns false when the stream is broken.
      while (!stop.load(std::memory_order_relaxed) && writer->Write(message)) {
      }
      // The half-close lets the server's read loop end, and Finish then waits for its status.
      // Without it the server would go on reading and Finish would not return.
      writer->WritesDone();
      writer->Finish();
    });
  }
  const Result result = Measure(received, &stop);
  for (auto& w : writers) w.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  Received orvo_received;
  CountingHandler handler(&orvo_received);
  SinkService sink(&handler);
  // Declared after the handler and the service it uses, so it is destroyed before them and they
  // outlive its last callbacks.
  rpc::Server orvo_server;
  orvo_server.AddService(&sink, rpc::SERVER_DOESNT_OWN_SERVICE);
  if (orvo_server.Start("127.0.0.1:0", nullptr) != 0) return 1;

  Received grpc_received;
  GrpcSink grpc_sink(&grpc_received);
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  // Port 0 asks for any free port; the number chosen is in grpc_port once BuildAndStart has
  // returned.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
  builder.RegisterService(&grpc_sink);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();

  std::printf("one-way stream messages over loopback, %.1f s per point\n", FLAGS_seconds);
  std::printf("%7s %7s | %12s %9s | %12s %9s | %7s\n", "bytes", "streams", "orvo msg/s", "MB/s",
              "grpc msg/s", "MB/s", "x msg/s");
  for (int size : ParseIntList(FLAGS_sizes)) {
    for (int streams : ParseIntList(FLAGS_streams)) {
      // The two sides run one after the other, so they do not compete for the CPU within a point.
      const Result o = RunOrvo(orvo_server.listen_address().ToString(), &orvo_received, size, streams);
      const Result g = RunGrpc(grpc_port, &grpc_received, size, streams);
      std::printf("%7d %7d | %12.0f %9.1f | %12.0f %9.1f | %7.2f\n", size, streams, o.messages_per_s,
                  o.mb_per_s, g.messages_per_s, g.mb_per_s,
                  g.messages_per_s > 0 ? o.messages_per_s / g.messages_per_s : 0);
      // Each row is shown as soon as it is measured, even when the output goes to a pipe or a
      // file.
      std::fflush(stdout);
    }
  }
  grpc_server->Shutdown();
  return 0;  // the server's Join waits until the handler was told of every close
}
