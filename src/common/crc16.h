#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// XOR) computed in a 32-bit register that is never cut back to 16 bits: the
// low 16 bits are the CRC-16/XMODEM of the input, the bits above hold bytes of
// the CRCs of its shorter prefixes. Callers that map keys to slots take the
// full 32-bit value modulo the slot count. A length of 0 gives 0 and does not
// read `data`.
uint32_t hash_crc16(const void* data, size_t len);

#ifdef __cplusplus
}
#endif
