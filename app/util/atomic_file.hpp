#pragma once

#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace util {

// Replaces the file at `path` with `bytes` so that a crash leaves either the old or the new
// content, never a mix: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over `path`. An existing file's permission bits are kept;
// a new file gets `newMode` (less the umask). On failure `path` is untouched and the
// temporary file is gone.
util::Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned newMode = 0666);

// The same with the content of the file at `src`; the folder of `dst` must exist.
util::Error CopyFileAtomic(const std::string& src, const std::string& dst, unsigned newMode = 0666);

}  // namespace util
