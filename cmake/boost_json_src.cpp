// The Windows build compiles Boost.JSON from its headers in this one translation unit.
#include <boost/json/src.hpp>
