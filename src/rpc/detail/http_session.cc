#include "rpc/detail/http_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <sstream>

#include "rpc/detail/server_impl.h"
#include "rpc/variable.h"

namespace http = boost::beast::http;

namespace dovex::orvo::rpc::detail {

namespace {

struct Page {
  http::status status;
  std::string body;
};

Page RenderPage(const ServerImpl& server, http::verb verb, const std::string& target) {
  if (verb != http::verb::get && verb != http::verb::head) {
    return {http::status::method_not_allowed, "Only GET is served\n"};
  }
  std::string path = target.substr(0, target.find('?'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/health") {
    const auto& note = server.options().health_note;
    const std::string text = note ? note() : std::string();
    return {http::status::ok, text.empty() ? "OK" : "OK\n" + text + "\n"};
  }
  if (path == "/vars") {
    std::ostringstream os;
    Variable::describe_all(os);
    return {http::status::ok, os.str()};
  }
  static const std::string kVarsPrefix = "/vars/";
  if (path.compare(0, kVarsPrefix.size(), kVarsPrefix) == 0) {
    const std::string name = path.substr(kVarsPrefix.size());
    std::ostringstream os;
    os << name << " : ";
    if (Variable::describe_exposed(name, os) != 0) {
      return {http::status::not_found, "No variable named " + name + "\n"};
    }
    os << '\n';
    return {http::status::ok, os.str()};
  }
  if (path == "/status") return {http::status::ok, server.StatusText()};
  return {http::status::not_found, "Unknown page " + path + "; pages: /health /vars /vars/NAME /status\n"};
}

std::string Serialize(http::response<http::string_body>& res) {
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

// A 400 for a request refused because of `why`; the connection closes after it.
std::string BadRequest(const std::string& why) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::connection, "close");
  res.body() = "Bad request: " + why + "\n";
  return Serialize(res);
}

std::string LineTooLong() {
  return "a chunk line or trailer of more than " + std::to_string(HttpSession::kLineLimit) + " bytes";
}

}  // namespace

// One step a put (the header, a chunk line, body bytes), so that what the
// request keeps is told apart from the chunk lines parsed and let go.
struct HttpSession::Parser {
  Parser() {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(false);
  }
  http::request_parser<http::string_body> parser;
};

HttpSession::HttpSession(const ServerImpl* server) : server_(server), parser_(new Parser()) {}

HttpSession::~HttpSession() = default;

size_t HttpSession::Feed(const char* data, size_t size, std::string* out, bool* close) {
  size_t consumed = 0;
  while (consumed < size && !*close) {
    http::request_parser<http::string_body>& parser = parser_->parser;
    const bool in_header = !parser.is_header_done();
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(data + consumed, size - consumed), ec);
    std::string refused;
    consumed += used;
    if (in_header) header_bytes_ += used;
    const size_t body_before = body_bytes_;
    if (parser.is_header_done()) body_bytes_ = parser.get().body().size();
    // A step past the header that brought no body bytes took a chunk line,
    // or the last chunk with its trailer, whole: bounded however it came.
    const size_t line_bytes = in_header ? 0 : used - (body_bytes_ - body_before);
    if (line_bytes > kLineLimit + 2) {  // the CRLF ending the chunk before it
      refused = LineTooLong();
    } else if (ec == http::error::need_more) {
      // The parser bounds a header itself, but not a chunk line, nor the
      // last chunk with its trailer: it takes them whole before it moves.
      if (parser.is_header_done() && size - consumed > kLineLimit) {
        refused = LineTooLong();
      } else {
        break;
      }
    } else if (ec) {
      refused = ec.message();
    }
    if (!refused.empty()) {
      *out += BadRequest(refused);
      *close = true;
      break;
    }
    if (!parser.is_done()) {
      if (used == 0) break;
      continue;
    }
    const http::request<http::string_body>& req = parser.get();
    Page page = RenderPage(*server_, req.method(), std::string(req.target()));
    http::response<http::string_body> res{page.status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    const bool head = req.method() == http::verb::head;
    res.body() = std::move(page.body);
    std::string text = Serialize(res);
    if (head) text.resize(text.find("\r\n\r\n") + 4);
    *out += text;
    if (!req.keep_alive()) *close = true;
    parser_.reset(new Parser());
    header_bytes_ = 0;
    body_bytes_ = 0;
    break;
  }
  return consumed;
}

bool HttpSession::mid_request() const { return parser_->parser.got_some(); }

bool LooksLikeHttp(const char* data, size_t size) {
  static const char* const kMethods[] = {"GET ", "HEAD", "POST", "PUT ", "DELE", "OPTI", "PATC", "TRAC", "CONN"};
  if (size < 4) return false;
  for (const char* m : kMethods) {
    if (std::memcmp(data, m, 4) == 0) return true;
  }
  return false;
}

}  // namespace dovex::orvo::rpc::detail
