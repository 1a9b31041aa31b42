// The etcd backend's single authority on authentication: finds out at set-up
// whether the cluster has authentication on (turning it on when asked), logs
// in as "root" with a password derived at run time, keeps the token and puts
// it on outgoing calls. The token is never written to a log.
//
// Nothing that leaves waits on a login while a token is at hand: a token is
// used for two thirds of its lifetime, and from a third on a login runs in
// the background, on a thread of this object's own, to replace it. A login
// goes to the member calls go to, waits on it at most kLoginTimeout, and
// after a failure worth a retry moves the calls to the next member
// (EtcdMembers::Failed) and logs in there, as calls do. Only without a usable
// token (the first login, a token etcd refused) does a caller wait, up to a
// deadline of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/error.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace dovex::orvo::common::coordinator::etcd {

class EtcdMembers;

class AuthToken {
 public:
  using Clock = std::chrono::steady_clock;

  // How long one login, and each call of the set-up, may wait for its
  // member; how many logins in a row a failure worth another try (a member
  // that answers nothing, a broken connection) allows before the wait for a
  // token ends with it; a wait for a token longer than this many
  // milliseconds is logged ("slow op: ").
  static constexpr std::chrono::milliseconds kLoginTimeout{2000};
  static constexpr int kLoginTries = 4;
  static constexpr int64_t kSlowTokenMs = 20;

  // What Peek found.
  enum class State {
    kReady,    // a token to use (empty while authentication is off)
    kPending,  // a login is under way
    kRefused,  // etcd refused the last login, or this holder cannot log in
  };

  struct Options {
    bool enable_auth = false;  // turn authentication on when the cluster has it off
    int ttl = 300;             // token lifetime in seconds as configured
    std::string_view user;
    std::string_view pass;       // first input of the password derivation
    std::string_view pass_mask;  // second input of the password derivation
    std::string_view aes_key;    // 16 bytes (shorter is zero-padded, longer cut)
    std::string_view aes_iv;     // 16 bytes, likewise
  };

  // Its calls go to the member calls go to (EtcdMembers::Current).
  AuthToken(std::shared_ptr<EtcdMembers> members, const Options& options);
  AuthToken(const AuthToken&) = delete;
  AuthToken& operator=(const AuthToken&) = delete;
  // Ends a login under way (within kLoginTimeout) and the login thread.
  ~AuthToken();

  // Settles authentication at client set-up (blocking, each call within
  // kLoginTimeout): success when the cluster has it on already, when it is
  // off and not wanted, or once it has been turned on.
  Error EnableAuth();
  // Without waiting: the token to use now in *out (kReady), or why there is
  // none: kPending (none at hand; a login is under way or wanted, see
  // RenewIfDue) or kRefused with the refusal in *error. A token past a third
  // of its lifetime is still kReady. Changes nothing.
  State Peek(std::string* out, Error* error) const;
  // Starts a login on the login thread when the token is due for replacement
  // or there is none, unless one is under way or the last logins asked for
  // ended in a refusal (a waiter, Get, asks again). Never waits.
  void RenewIfDue();
  // The token to use now in *out, waiting for a login until `deadline` when
  // none is at hand: etcd's refusal of a login (or kLoginTries failures in a
  // row worth another try), or at the deadline the last login's failure
  // (DeadlineExceeded when none ended).
  Error Get(Clock::time_point deadline, std::string* out);
  // The token at hand, past its use too, never waiting: "" when there is
  // none. For what etcd serves without a token as well (a lease's keep-alive
  // stream), which must never wait on a login. Changes nothing.
  std::string Cached() const;
  // Forgets the token (etcd refused it) so that what leaves next waits for a
  // new login.
  void Reset();

  // Whether a login's failure is etcd's refusal of the user or password,
  // rather than a member that could not answer.
  static bool IsRefusal(const Error& error);

  bool auth_enabled() const { return auth_enabled_; }
  int64_t due_after_seconds() const { return due_after_seconds_; }

  // Asks etcd whether authentication is on, through AuthDisable (which etcd
  // refuses with "user name is empty" when it is on).
  std::pair<Error, bool> AuthStatus() const;
  Error UserAdd() const;
  Error GrantRole() const;
  Error AuthEnable() const;
  std::string GenPass() const;

  static std::vector<unsigned char> AesEncrypt(const std::string& data, std::string_view key,
                                               std::string_view iv);
  static std::string Base64Encode(const unsigned char* data, unsigned length);

 private:
  std::string user_;
  std::string pass_;
  std::string pass_mask_;
  std::string aes_key_;
  std::string aes_iv_;
  // Under mutex_: whether token_ may be used at `now`; a login is wanted
  // once it is due.
  bool Usable(Clock::time_point now) const;
  bool Due(Clock::time_point now) const;
  // Under mutex_: asks the login thread for a login (starting the thread).
  void WantLogin();
  // The login thread: logs in while a login is wanted, moving between
  // members as calls do.
  void LoginLoop();

  int64_t due_after_seconds_;  // a token is due for replacement this long after its login
  std::shared_ptr<EtcdMembers> members_;
  bool enable_auth_;
  bool auth_enabled_ = false;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable changed_;  // a login ended, a login is wanted, or stop_
  std::string token_;
  Clock::time_point obtained_{};  // when token_'s login left
  bool login_wanted_ = false;
  Error last_failure_;     // of the last login that failed
  // The logins asked for last failed (etcd refused one, or kLoginTries in a
  // row failed): Peek says so until a waiter (Get) asks for logins again,
  // and a waiter gives up on such an end that came while it waited.
  bool refused_ = false;
  Error refusal_;
  uint64_t refusals_ = 0;
  int tries_ = 0;  // logins of the ones asked for last, for the log
  bool stop_ = false;
  std::thread login_thread_;
};

// Puts the token on context (none while authentication is off), waiting for a
// login until `deadline` when none is at hand (AuthToken::Get).
Error AddToken(AuthToken& token, grpc::ClientContext* context, AuthToken::Clock::time_point deadline);

}  // namespace dovex::orvo::common::coordinator::etcd
