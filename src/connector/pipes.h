// The connector pipes: one directory, one FIFO per com type, named
// "<com type>.fifo". The directory is $TMPDIR (or /tmp) joined with "vorla"
// and "<FifoPrefix>-ext" ("ext" without a prefix).
//
// The directory is private to the service (mode 0700, owned by the service's
// user, never reached through a symbolic link); a com type name becomes a
// file name only when it cannot leave the directory; a pipe is opened without
// following links and must be a FIFO.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vorla::config { struct Config; }

namespace vorla::connector {

// How long a sender waits for a connector when no configuration is at hand.
inline constexpr std::chrono::milliseconds kDefaultPipeTimeout{2000};

// PipeDir gives the pipe directory for the configuration (cfg may be null).
std::string PipeDir(const config::Config* cfg);

// CheckComTypeName refuses a com type name that is empty, holds "/" or "..",
// or holds a NUL byte: such a name cannot name a pipe.
Status CheckComTypeName(std::string_view comType);

// PipeFileName gives "<com type>.fifo" for a name that passes CheckComTypeName.
Result<std::string> PipeFileName(std::string_view comType);

// PipeTimeout gives the pipe deadline setting (Svc.PipeOpenTimeoutMs).
std::chrono::milliseconds PipeTimeout(const config::Config* cfg);

// CreatePipeDir creates dir and its missing parents below the base directory
// with mode 0700, then checks that dir and every component it created or
// found below the base is a real directory (not a link) owned by this user.
// Failure: "failed creating directory for socket files: ...".
Status CreatePipeDir(const std::string& dir);

// CreatePipes creates a FIFO (mode 0644) for each com type in dir; one that
// already exists is left alone. Names that fail CheckComTypeName are refused.
// Failure: "failed creating socket file for <com type> connector, err: ...".
Status CreatePipes(const std::string& dir, const std::vector<std::string>& comTypes);

// WriteLine writes line into the pipe of comType in dir, waiting for a reader
// and for room in the pipe until deadline. A missing pipe is created. Errors
// carry the texts that Send returns. Exposed for tests.
Status WriteLine(const Context& ctx, const std::string& dir, std::string_view comType, std::string_view line,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace vorla::connector
