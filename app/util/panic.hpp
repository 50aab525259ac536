#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/util/error.hpp"

namespace util {

// A raised failure. It unwinds to the router's recovery (inside a request) or to main
// (at start-up). The call chain at the point of raising is kept for the recovery report.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

namespace detail {

template <typename T>
[[noreturn]] void raise(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    throw Panic(v.message());
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    throw Panic(std::string(std::string_view(v)));
  } else if constexpr (fmt::is_formattable<U>::value) {
    throw Panic(fmt::format("{}", v));
  } else {
    throw Panic("panic");
  }
}

template <typename T>
void panicIf1(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    if (v) raise(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    // no value
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, bool>) {
    if (!std::string_view(v).empty()) raise(v);
  }
  // any other kind of value: return
}

}  // namespace detail

// Raises a failure by the rules of the number of values given:
//   one value: an error that is set, or a non-empty text, raises it; anything else returns;
//   two values: the first must be a boolean; when it is true the second is raised;
//   any other number: raises "invalid PanicIf variable numbers(1,2): N".
template <typename... Args>
void PanicIf(const Args&... args) {
  constexpr std::size_t n = sizeof...(Args);
  if constexpr (n == 1) {
    (detail::panicIf1(args), ...);
  } else if constexpr (n == 2) {
    auto pair = std::forward_as_tuple(args...);
    using First = std::decay_t<std::tuple_element_t<0, std::tuple<Args...>>>;
    if constexpr (!std::is_same_v<First, bool>) {
      throw Panic("PanicIf: the first of two values must be a boolean");
    } else {
      if (std::get<0>(pair)) detail::raise(std::get<1>(pair));
    }
  } else {
    throw Panic(fmt::format("invalid PanicIf variable numbers(1,2): {}", n));
  }
}

}  // namespace util
