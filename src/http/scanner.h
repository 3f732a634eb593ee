// The line scanner of a request's header: a bound on each line, checked
// before the parser sees it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vorla::http {

inline constexpr size_t kLineLimit = 32u << 10;  // the request line, and each header field

// Follows the lines of a request's header as its bytes arrive, up to the
// blank line that ends it, and tells when one is longer than kLineLimit:
// before the parser sees the line, which it may store field by field.
class LineScan {
 public:
  // Looks at what is new in data (the header read so far, from its first
  // byte). False when a line is too long.
  bool Feed(std::string_view data) {
    for (; !done_ && pos_ < data.size(); ++pos_) {
      if (data[pos_] == '\n') {
        done_ = line_ == 0 || (line_ == 1 && data[pos_ - 1] == '\r');
        line_ = 0;
      } else if (++line_ > kLineLimit + 1) {  // + 1: the CR of the line end
        return false;
      }
    }
    return true;
  }

  // The parser took the first n bytes of the data (the lines it has parsed
  // already): the next data starts after them.
  void Consumed(size_t n) { pos_ -= std::min(pos_, n); }

 private:
  size_t pos_ = 0;
  size_t line_ = 0;
  bool done_ = false;
};

}  // namespace vorla::http
