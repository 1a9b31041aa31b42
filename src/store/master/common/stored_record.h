// What the master makes of a value it reads back from the store at start-up
// (or on a takeover): whether it is one this master writes, and the one line
// that says what is wrong with one it cannot trust.
//
// A value the master cannot trust (it does not decode, it is empty where the
// master never writes an empty value, it decodes into what the master never
// writes, it disagrees with the records beside it) is never the reason to
// remove or rewrite another record: the pool it concerns is refused, or
// start-up stops with that line. The line names the key, what is wrong with
// its value, and what an operator does; it never blames the store for a
// value the store gave back as it holds it.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace dovex::orvo::store {

// What is wrong with a value the master never writes empty.
inline constexpr char kEmptyNeverWritten[] = "is empty, which this master never writes";
// What an operator does about a record the master cannot trust.
inline constexpr char kPutBackACopy[] =
    "put back a copy of it (etcdctl get output, a backup)";

// "<key> <wrong>: <remedy>", the one line about a value the master cannot
// trust: "/qn/diskview is empty, which this master never writes: put back
// a copy of it (etcdctl get output, a backup)".
std::string RecordFaultLine(const std::string& key, const std::string& wrong,
                            const std::string& remedy);

// A text value as a line shows it: in double quotes, control bytes escaped,
// cut as peer texts are (common/peer_text.h).
std::string QuotedValue(const std::string& value);

// Parses `value` into *out. False, with *wrong saying why in a line's words
// ("does not parse as a disk view", `what` naming the record; "holds fields
// this master never writes (field 3 of PDiskView)"), when it does not parse
// or when any of its messages holds a field the schema does not have or has
// as another type: the bytes of another record, or of another program, that
// happen to parse. An empty value parses as the empty message.
bool DecodeAsWritten(const std::string& value, const char* what,
                     google::protobuf::Message* out, std::string* wrong);

}  // namespace dovex::orvo::store
