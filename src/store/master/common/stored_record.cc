/*
 * Judges whether bytes read back from the store are what this master would have written, and words
 * the complaint when they are not. DecodeAsWritten parses first and then has FindUnknownField walk
 * the whole message tree, because a successful parse alone proves little.
 */
#include "store/master/common/stored_record.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <sstream>
#include <vector>

#include "common/peer_text.h"

namespace dovex::orvo::store {
namespace {

namespace pb = google::protobuf;

// The first message of `message` (itself or one within) that holds a field
// its schema does not have: its type's name and the field's number, in
// *where; false when there is none.
bool FindUnknownField(const pb::Message& message, std::string* where) {
  // Protobuf does not fail on a field number it does not know, or on a known one with the wrong
  // wire type; it sets the field aside here, which is what gives foreign bytes away.
  const pb::Reflection* reflection = message.GetReflection();
  const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  if (!unknown.empty()) {
    *where = "field " + std::to_string(unknown.field(0).number()) + " of " +
             message.GetDescriptor()->name();
    return true;
  }
  // ListFields gives only the fields that are set, so the recursion follows the data present and
  // ends even for a message type that contains itself.
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      if (FindUnknownField(reflection->GetMessage(message, field), where)) return true;
      continue;
    }
    const int count = reflection->FieldSize(message, field);
    for (int i = 0; i < count; ++i) {
      if (FindUnknownField(reflection->GetRepeatedMessage(message, field, i), where)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string QuotedValue(const std::string& value) {
  std::ostringstream shown;
  shown << '"' << common::PeerText{value} << '"';
  return shown.str();
}

std::string RecordFaultLine(const std::string& key, const std::string& wrong,
                            const std::string& remedy) {
  return key + " " + wrong + ": " + remedy;
}

bool DecodeAsWritten(const std::string& value, const char* what, pb::Message* out,
                     std::string* wrong) {
  // Parsing replaces what *out held, and the check below runs on the parsed message, so after a
  // false answer *out must not be used.
  if (!out->ParseFromString(value)) {
    *wrong = std::string("does not parse as a ") + what;
    return false;
  }
  std::string where;
  if (FindUnknownField(*out, &where)) {
    *wrong = "holds fields this master never writes (" + where + ")";
    return false;
  }
  return true;
}

}  // namespace dovex::orvo::store
