#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/util/error.hpp"

namespace img {

using Bytes = std::vector<std::uint8_t>;

// Runs the tool `name` of the tool directory (conf::Config().BinDir) with `args`, each one
// argument as it stands (no shell), with the tool directory as working directory, no
// standard input, and both output streams read in full. It fails when the tool cannot be
// started or ends with a non-zero status (the error "exit status N" or the start error;
// logged as "[CMD] ..."), and when it ends with status 0 but wrote to its standard error
// (that text is the error and the bytes returned; logged as "[TOOL] Err ..."). On success:
// the standard output's bytes and no error.
std::pair<Bytes, util::Error> execute(const std::string& name, const std::vector<std::string>& args);

// The optimisers. Each works on the file at `path` and leaves its result there. Callers
// pass absolute paths: the tools run in the tool directory, and a path is never read as
// an option because it cannot begin with "-".
std::pair<Bytes, util::Error> Advpng(const std::string& path);
std::pair<Bytes, util::Error> Advdef(const std::string& path);
std::pair<Bytes, util::Error> Pngquant(const std::string& path);
// The tool writes the new JPEG to its standard output; on success those bytes replace the
// file (through a temporary file in the same folder renamed over it, so the file is never
// half-written; an existing file keeps its permission bits, a new one gets 0666).
std::pair<Bytes, util::Error> Cjpeg(const std::string& path);
// A warning that the image has "too many colors" is not a failure.
std::pair<Bytes, util::Error> Gifsicle(const std::string& path);

}  // namespace img
