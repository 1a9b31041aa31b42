#pragma once

namespace dovex::orvo::store::qn {

// The build's version ("1.0.0") and the source revision it was built from
// (a git commit, "-dirty" when the tree had changes; "unknown" outside git).
const char* QuarnelBuildVersion();
const char* QuarnelSourceRevision();

}  // namespace dovex::orvo::store::qn
