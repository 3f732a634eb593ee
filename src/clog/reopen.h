// Log rotation: the process logger's file opened again by its name.
#pragma once

#include "common/error.h"

namespace vorla::clog {

// ReopenFile opens the process logger's file again by its name, so that lines
// go to a new file once log rotation has moved the old one away (SIGHUP).
// false when the process logs to standard error; an error when the file
// cannot be opened (the lines then go on to the old one).
Result<bool> ReopenFile();

}  // namespace vorla::clog
