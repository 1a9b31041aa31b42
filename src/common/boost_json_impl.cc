// Boost.JSON has no compiled library on this platform: its implementation is
// built here, once for everything that links orvo_common. No other source of
// this library or of a library linked with it may include boost/json/src.hpp.
#include <boost/json/src.hpp>
