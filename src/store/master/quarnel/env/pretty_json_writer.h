// JSON documents of text values written straight into an answer, byte for
// byte as boost::property_tree's write_json writes the same tree pretty, for
// the console's long dumps: no tree is built, so a dump of hundreds of
// megabytes takes its text and little more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/master/quarnel/env/answer_text.h"

namespace dovex::orvo::store::qn {

// Objects and lists in write_json's pretty layout: four blanks a level,
// `"key": value`, members and items parted by ",\n", a document ended by a
// line end. An object or list that gets no member or item is written as ""
// (write_json writes a child without children as its empty value). The
// document opens on construction; End closes it.
class PrettyJsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit PrettyJsonWriter(AnswerText* out) : out_(*out) { out_ += "{\n"; }
  PrettyJsonWriter(const PrettyJsonWriter&) = delete;
  PrettyJsonWriter& operator=(const PrettyJsonWriter&) = delete;

  // A member holding an object; its members follow, until Close.
  void Open(std::string_view key) { Opening(key, '{'); }
  // A member holding a list; its items follow (OpenItem), until Close.
  void OpenList(std::string_view key) { Opening(key, '['); }
  // An object as the next item of the list being written; its members
  // follow, until Close.
  void OpenItem();
  // Closes the object or list opened last.
  void Close();
  void Text(std::string_view key, std::string_view value);
  template <class Int>
  void Number(std::string_view key, Int value) {
    Text(key, std::to_string(value));
  }
  // Ends the document.
  void End();

 private:
  void Opening(std::string_view key, char bracket);
  // Before a member or an item: the pending opening of its container, the
  // separator from the one before, the indentation.
  void Next();
  void Indent() { out_.append(4 * (opened_.size() + 1), ' '); }
  // The text quoted and escaped as write_json does.
  void Quoted(std::string_view text);

  AnswerText& out_;
  // The closing bracket of each container open below the document.
  std::vector<char> opened_;
  char pending_ = 0;    // the bracket of a container opened without content yet
  bool first_ = true;   // no member or item yet in the container being written
};

// Inline, as the writer runs once per value of dumps of hundreds of
// megabytes.

inline void PrettyJsonWriter::Next() {
  if (pending_ != 0) {
    out_ += pending_;
    out_ += '\n';
    opened_.push_back(pending_ == '{' ? '}' : ']');
    pending_ = 0;
  } else if (!first_) {
    out_ += ",\n";
  }
  first_ = false;
  Indent();
}

inline void PrettyJsonWriter::Opening(std::string_view key, char bracket) {
  Next();
  Quoted(key);
  out_ += ": ";
  pending_ = bracket;
  first_ = true;
}

inline void PrettyJsonWriter::OpenItem() {
  Next();
  pending_ = '{';
  first_ = true;
}

inline void PrettyJsonWriter::Close() {
  if (pending_ != 0) {  // nothing in it: its empty value
    out_ += "\"\"";
    pending_ = 0;
  } else {
    out_ += '\n';
    const char bracket = opened_.back();
    opened_.pop_back();
    Indent();
    out_ += bracket;
  }
  first_ = false;
}

inline void PrettyJsonWriter::Text(std::string_view key, std::string_view value) {
  Next();
  Quoted(key);
  out_ += ": ";
  Quoted(value);
}

inline void PrettyJsonWriter::End() {
  if (!first_) out_ += '\n';
  out_ += "}\n";
}

inline void PrettyJsonWriter::Quoted(std::string_view text) {
  out_ += '"';
  size_t run = 0;  // the start of the characters written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == 0x20 || u == 0x21 || (u >= 0x23 && u <= 0x2E) || (u >= 0x30 && u <= 0x5B) ||
        u >= 0x5D) {
      continue;
    }
    out_.append(text.data() + run, i - run);
    run = i + 1;
    out_ += '\\';
    switch (text[i]) {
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
  out_.append(text.data() + run, text.size() - run);
  out_ += '"';
}

}  // namespace dovex::orvo::store::qn
