#pragma once

#include <string>

class MallocExtension;

namespace dovex::orvo::store::qn {

// The allocator's heap report (at most 4095 characters); "" when `allocator`
// is null (the process does not run on an allocator with an extension).
std::string HeapStatusText(MallocExtension* allocator);

// Returns the allocator's free memory to the system; nothing when null.
void ReleaseHeapMemory(MallocExtension* allocator);

}  // namespace dovex::orvo::store::qn
