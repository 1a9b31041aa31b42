/*
 * Reads the allocator's statistics and releases its free memory, doing without either when there
 * is no allocator.
 */
#include "store/master/quarnel/console/heap_stats.h"

#include <gperftools/malloc_extension.h>

#include <cstring>

namespace dovex::orvo::store::qn {

std::string HeapStatusText(MallocExtension* allocator) {
  constexpr int kSize = 4096;
  char buffer[kSize];
  // Zeroed so that a null allocator yields an empty string.
  std::memset(buffer, 0, sizeof(buffer));
  if (allocator != nullptr) allocator->GetStats(buffer, kSize);
  buffer[kSize - 1] = '\0';
  return buffer;
}

void ReleaseHeapMemory(MallocExtension* allocator) {
  if (allocator != nullptr) allocator->ReleaseFreeMemory();
}

}  // namespace dovex::orvo::store::qn
