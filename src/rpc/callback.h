#pragma once

#include <google/protobuf/service.h>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dovex::orvo::rpc {

namespace detail {

// A closure that calls a callable with bound arguments once, then deletes
// itself.
template <typename F, typename... Args>
class SelfDeletingClosure : public google::protobuf::Closure {
 public:
  template <typename G, typename... A>
  explicit SelfDeletingClosure(G&& f, A&&... args)
      : f_(std::forward<G>(f)), args_(std::forward<A>(args)...) {}
  void Run() override {
    std::unique_ptr<SelfDeletingClosure> self(this);
    std::apply(f_, std::move(args_));
  }

 private:
  F f_;
  std::tuple<Args...> args_;
};

}  // namespace detail

// NewCallback(function, args...): a closure that calls `function(args...)`
// when run and then deletes itself; it must be run exactly once. The
// arguments are copied (moved) into the closure when it is made.
template <typename F, typename... Args,
          typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>>>
google::protobuf::Closure* NewCallback(F&& function, Args&&... args) {
  return new detail::SelfDeletingClosure<std::decay_t<F>, std::decay_t<Args>...>(
      std::forward<F>(function), std::forward<Args>(args)...);
}

// NewCallback(object, &Class::method, args...): calls object->method(args...).
template <typename T, typename M, typename... Args,
          typename = std::enable_if_t<std::is_member_function_pointer_v<M>>, typename = void>
google::protobuf::Closure* NewCallback(T* object, M method, Args&&... args) {
  return NewCallback(
      [object, method](auto&&... a) { (object->*method)(std::forward<decltype(a)>(a)...); },
      std::forward<Args>(args)...);
}

}  // namespace dovex::orvo::rpc
