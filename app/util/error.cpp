/*
 * Turns an errno value into error text naming the operation and the path.
 */
#include "app/util/error.hpp"

#include <cstring>

namespace util {

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace util
