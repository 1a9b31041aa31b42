// A TCP relay between a client and a server on loopback, for a test that must
// take the server out of reach and bring it back at chosen moments while the
// server itself runs on (etcd keeps its leases and their clocks).
//
//   TcpRelay relay(etcd.client_port());
//   auto client = Connect(relay.endpoint());
//   relay.Cut();      // every relayed connection closed, new ones refused
//   relay.Restore();  // connections accepted and relayed again
//
// It can also stand still as a stopped server does, from the moment a
// request arrives (HoldAtNextRequest), until Release; or as a server whose
// transport still answers while its requests go unanswered (a member on a
// stalled disk): then it answers its clients' HTTP/2 pings itself, so that
// no keep-alive of theirs ever finds the connection broken. And it can drop
// the packets of one process's connections (BlackHole), as a network
// partition does. Or pass every byte on only after a delay, as a link across
// zones does, or a server that answers late (Delay).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace dovex::orvo::testing {

class TcpRelay {
 public:
  // Relays connections to 127.0.0.1:target_port from a free port of
  // 127.0.0.1 (see ok()).
  explicit TcpRelay(int target_port);
  // Closes every connection and the port.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // False when the relay could not take a port.
  bool ok() const;
  // "127.0.0.1:port" of the relay.
  std::string endpoint() const;
  int port() const;
  // The connections it relays now (holding: those whose client has not
  // closed them).
  size_t connections() const;
  // How many times it passed on bytes of a client that carried a call's
  // message (an HTTP/2 DATA frame).
  size_t requests() const;

  // On return every relayed connection is closed and the port refuses new
  // ones (as a server that was killed does), the port staying reserved.
  void Cut();
  // On return the port accepts and relays connections again.
  void Restore();

  // What a hold does with the HTTP/2 pings clients send meanwhile.
  enum class Pings {
    kUnanswered,  // nothing comes back: a stopped server
    kAnswered,    // answered by the relay: a server whose requests hang
  };
  // From the next bytes a client sends that carry an HTTP/2 DATA frame (a
  // call's message, such as a lease renewal) the relay moves nothing either
  // way and accepts nothing, its connections left open: as a server that
  // stops just as that request reaches it. True once those bytes are held;
  // false, with nothing held, when none came within `deadline`.
  bool HoldAtNextRequest(std::chrono::milliseconds deadline, Pings pings = Pings::kUnanswered);
  // The same in two steps, for a test that sends the request itself once the
  // hold is armed: a hold from the next request whose message carries
  // `carrying` ("": any), and the wait until it holds.
  void ArmHold(Pings pings, const std::string& carrying = "");
  bool AwaitHold(std::chrono::milliseconds deadline);
  // Sends the held bytes on and relays again.
  void Release();

  // From now on the relay moves nothing, either way, on the connections
  // whose client is process `from` (0: every connection), those made later
  // included; they stay open. Calls add up. EndBlackHole moves the bytes of
  // every such connection again.
  void BlackHole(pid_t from);
  void EndBlackHole();

  // From now on the relay passes what a client sends on to the server
  // `to_server` after it came, and what the server sends on to the client
  // `to_client` after it came, in order, on every connection (those made
  // later too); zero passes them on at once. Bytes under way keep the delay
  // they came with.
  void Delay(std::chrono::milliseconds to_server, std::chrono::milliseconds to_client);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace dovex::orvo::testing
