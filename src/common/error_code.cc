#include "common/error_code.h"

#include <climits>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/grow_only_sharded_map.h"
#include "rpc/errors.h"

namespace dovex::orvo::error {
namespace {

// Built once from the code table and never changed afterwards, so lookups
// take no lock.
const std::unordered_map<ErrorCode, std::string>& CodeTexts() {
  static const std::unordered_map<ErrorCode, std::string> texts = {
#define ORVO_ERROR(name, code, text) {name, text},
#include "common/error_code_table.def"
#undef ORVO_ERROR
  };
  return texts;
}

// |code|; the most negative int has no positive counterpart and stays as is.
int Magnitude(int code) { return code < 0 && code != INT_MIN ? -code : code; }

// The RPC layer's name of one of its error numbers (such as "ERPCTIMEDOUT"
// for 1008), or nullptr when `code` is not one.
const char* RpcErrorName(int code) { return rpc::ErrnoName(code); }

// The C library's text for an errno value, computed once per value.
const char* CLibraryText(int code) {
  static common::GrowOnlyShardedMap<int, std::string> cache;
  return cache
      .FindOrInsertWith(code, [code] { return std::generic_category().message(code); })
      .c_str();
}

}  // namespace

const char* GetErrorMessage(ErrorCode code) {
  const auto& texts = CodeTexts();
  auto it = texts.find(code);
  return it == texts.end() ? "" : it->second.c_str();
}

const char* GetErrorMessage(int code) {
  if (code == 0) return "";
  const int magnitude = Magnitude(code);
  if (IsOrvoError(magnitude)) return GetErrorMessage(static_cast<ErrorCode>(magnitude));
  if (const char* name = RpcErrorName(magnitude)) return name;
  return CLibraryText(magnitude);
}

bool IsOrvoError(int code) {
  const int magnitude = Magnitude(code);
  if (magnitude < 11000 || magnitude > 13999) return false;
  return CodeTexts().count(static_cast<ErrorCode>(magnitude)) != 0;
}

}  // namespace dovex::orvo::error

bool IsOrvoError(int code) { return dovex::orvo::error::IsOrvoError(code); }

const char* ErrorMessage(int code) { return dovex::orvo::error::GetErrorMessage(code); }
