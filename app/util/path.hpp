#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// Lexical clean-up of a "/"-separated path: repeated separators become one, "." elements
// go, an element followed by ".." goes with it, no separator is left at the end. A
// back-slash is an ordinary character. The empty path cleans to ".".
std::string CleanSlashPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string SlashJoin(std::initializer_list<std::string_view> elems);

// The path without its last element ("." when there is none).
std::string SlashDir(std::string_view path);

}  // namespace util
