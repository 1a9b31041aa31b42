// Helpers of the wire-format tests: hex text <-> bytes ("08 01" <->
// "\x08\x01") and the makers of the messages their case tables name.
#pragma once

#include <google/protobuf/message.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace dovex::orvo::store::qn::testing {

// Upper-case pairs separated by one blank; "" for no bytes.
inline std::string ToHex(const std::string& bytes) {
  std::string text;
  char pair[4];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02X", byte);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

// Reads blank-separated hex pairs.
inline std::string FromHex(const std::string& text) {
  std::istringstream in(text);
  std::string bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A case's message, made afresh each time the case runs.
using MessageMaker = std::function<std::unique_ptr<google::protobuf::Message>()>;

// An empty M.
template <typename M>
std::unique_ptr<google::protobuf::Message> New() {
  return std::make_unique<M>();
}

// A new M filled by `fill`.
template <typename M>
std::unique_ptr<google::protobuf::Message> Make(const std::function<void(M*)>& fill) {
  auto message = std::make_unique<M>();
  fill(message.get());
  return message;
}

}  // namespace dovex::orvo::store::qn::testing
