/*
 * Hands out the version and source revision fixed when the program was compiled.
 */
#include "store/master/quarnel/process/quarnel_version.h"

#include "quarnel_revision.h"  // generated at build time: QUARNEL_SOURCE_REVISION

#ifndef QUARNEL_BUILD_VERSION
// A build that defines no version still compiles and reports "unknown".
#define QUARNEL_BUILD_VERSION "unknown"
#endif

namespace dovex::orvo::store::qn {

const char* QuarnelBuildVersion() { return QUARNEL_BUILD_VERSION; }
const char* QuarnelSourceRevision() { return QUARNEL_SOURCE_REVISION; }

}  // namespace dovex::orvo::store::qn
