/*
 * Reads error names from the enum's protobuf descriptor, so no separate table is kept.
 */
#include "rpc/errors.h"

namespace dovex::orvo::rpc {

const char* ErrnoName(int code) {
  const google::protobuf::EnumValueDescriptor* value = Errno_descriptor()->FindValueByNumber(code);
  return value == nullptr ? nullptr : value->name().c_str();
}

}  // namespace dovex::orvo::rpc
