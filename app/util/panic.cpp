/*
 * Builds a Panic and records, as text for trace(), the call stack at the point of construction.
 */
#include "app/util/panic.hpp"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace util {

Panic::Panic(const std::string& what) : std::runtime_error(what) {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  trace_ = out.str();
}

}  // namespace util
