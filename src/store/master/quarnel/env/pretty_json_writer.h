// JSON documents of text values written straight into a string, byte for
// byte as boost::property_tree's write_json writes the same tree pretty, for
// the console's long dumps (a PG map, the connections): no tree is built, so
// a dump of tens of megabytes takes its text and little more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovex::orvo::store::qn {

// Objects of text values in write_json's pretty layout: four blanks a level,
// `"key": value`, members parted by ",\n", a document ended by a line end.
// An object must get at least one member (write_json writes a child without
// members as ""). The document opens on construction; End closes it.
class PrettyJsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit PrettyJsonWriter(std::string* out) : out_(*out) { out_ += "{\n"; }
  PrettyJsonWriter(const PrettyJsonWriter&) = delete;
  PrettyJsonWriter& operator=(const PrettyJsonWriter&) = delete;

  // A member holding an object; its members follow, until Close.
  void Open(std::string_view key);
  void Close();
  void Text(std::string_view key, std::string_view value);
  template <class Int>
  void Number(std::string_view key, Int value) {
    Text(key, std::to_string(value));
  }
  // Ends the document.
  void End();

 private:
  void Member(std::string_view key);
  void Closing();
  // The text quoted and escaped as write_json does.
  void Quoted(std::string_view text);

  std::string& out_;
  size_t depth_ = 0;
  bool first_ = true;  // no member yet in the object being written
};

// Inline, as the writer runs once per value of dumps of a hundred megabytes.

inline void PrettyJsonWriter::Open(std::string_view key) {
  Member(key);
  out_ += "{\n";
  ++depth_;
  first_ = true;
}

inline void PrettyJsonWriter::Close() {
  Closing();
  --depth_;
  first_ = false;
}

inline void PrettyJsonWriter::Text(std::string_view key, std::string_view value) {
  Member(key);
  Quoted(value);
}

inline void PrettyJsonWriter::End() {
  Closing();
  out_ += '\n';
}

inline void PrettyJsonWriter::Member(std::string_view key) {
  if (!first_) out_ += ",\n";
  first_ = false;
  out_.append(4 * (depth_ + 1), ' ');
  Quoted(key);
  out_ += ": ";
}

inline void PrettyJsonWriter::Closing() {
  if (!first_) out_ += '\n';
  out_.append(4 * depth_, ' ');
  out_ += '}';
}

inline void PrettyJsonWriter::Quoted(std::string_view text) {
  out_ += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0x20 || u == 0x21 || (u >= 0x23 && u <= 0x2E) || (u >= 0x30 && u <= 0x5B) ||
        u >= 0x5D) {
      out_ += c;
      continue;
    }
    out_ += '\\';
    switch (c) {
      case '\b': out_ += 'b'; break;
      case '\f': out_ += 'f'; break;
      case '\n': out_ += 'n'; break;
      case '\r': out_ += 'r'; break;
      case '\t': out_ += 't'; break;
      case '/': out_ += '/'; break;
      case '"': out_ += '"'; break;
      case '\\': out_ += '\\'; break;
      default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out_ += "u00";
        out_ += kHex[u >> 4];
        out_ += kHex[u & 0xF];
      }
    }
  }
  out_ += '"';
}

}  // namespace dovex::orvo::store::qn
