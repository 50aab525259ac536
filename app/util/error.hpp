#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace util {

// An operation's error as a value: either none, or a failure with its fixed message text.
// The texts travel unchanged from where they are made to logs, events and answers.
class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Wraps errno of a system call made on `path`: "open /a/b: No such file or directory".
Error ErrnoError(const std::string& op, const std::string& path, int err);

}  // namespace util

// "%v" of an error prints its message; of no error, "<nil>".
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
