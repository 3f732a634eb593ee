#include "arrears/filehandler.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vorla::arrears {

Status VerifyFileHeader(const Record& header) {
  for (size_t i = 0; i < kFileHeader.size(); ++i) {
    if (i >= header.size() || header[i] != kFileHeader[i])
      return Fail("column " + std::to_string(i + 1) + " header is not " + kFileHeader[i], ErrorKind::InvalidInput);
  }
  return {};
}

Result<double> ParseAmount(std::string_view cell) {
  std::string_view s = cell;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') s = {};  // one sign at most
  }
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || p != end ||
      !std::isfinite(v))
    return Fail("invalid number " + nlohmann::json(std::string(cell)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ErrorKind::InvalidInput);
  return v;
}

Result<currency::Money> ParseMoney(std::string_view code, std::string_view cell) {
  if (auto v = ParseAmount(cell); !v) return std::unexpected(v.error());
  return currency::FromNumberText(code, cell);
}

}  // namespace vorla::arrears
