// Quote writes a text in double quotes with backslash escapes, the way the
// card route's messages quote what a request gave ("invalid qty given: \"x\"").
#pragma once

#include <string>
#include <string_view>

namespace vorla::vorlacards {

// Quote escapes quotes, backslashes and control characters (\n, \t, ... or
// \xNN) and each byte that is not part of valid UTF-8 (\xNN); valid UTF-8
// text stays as it is.
std::string Quote(std::string_view s);

}  // namespace vorla::vorlacards
