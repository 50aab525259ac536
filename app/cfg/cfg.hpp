#pragma once

#include <string>

#include <fmt/format.h>

namespace conf {

// The process configuration. Filled with defaults before anything else runs, then changed
// only by the command line during start-up; every user reads it at the moment of use.
struct cfg {
  std::string CacheDir;  // backup copies and thumbnails live below it
  std::string BinDir;    // directory of the external optimisers
  bool Debug = false;    // from the environment variable "vesk_debug"
};

// The one configuration record of the process.
cfg& Config();

// Defaults from the environment: CacheDir "/tmp", BinDir "$GOPATH/src" (forward-slash join,
// cleaned; "src" when GOPATH is unset or empty), Debug when "vesk_debug" is non-empty.
cfg Defaults();

// The record as a source-style literal: &conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}
std::string GoSyntax(const cfg& c);

// A text as a double-quoted literal with back-slash escapes.
std::string Quote(const std::string& s);

}  // namespace conf
