#pragma once

namespace dovex::orvo::error {

// The error codes that all programs of the product share; 0 means success.
// Ranges by component: 11000-11999 shared infrastructure, 12000-12999 chunk
// storage and the file system on it, 13000-13999 the key-value cluster.
enum ErrorCode : int {
#define ORVO_ERROR(name, code, text) name = code,
#include "common/error_code_table.def"
#undef ORVO_ERROR
};

// The table text of exactly `code` (the sign is not folded); the empty text
// when the table has no such code.
const char* GetErrorMessage(ErrorCode code);

// A text for a code of either sign: the table text of a product code (even
// when empty), otherwise the C library's errno text. 0 gives the empty text.
// Never fails; the text stays valid until the process exits.
const char* GetErrorMessage(int code);

// Whether |code| is one of the product's codes.
bool IsOrvoError(int code);

}  // namespace dovex::orvo::error

// The same lookups with plain global names.
bool IsOrvoError(int code);
const char* ErrorMessage(int code);
