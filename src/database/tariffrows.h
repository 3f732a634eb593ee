// Reading tariff, rate-plan and charge rows column by column: required
// columns fail on NULL, the Null* readers give the empty value. The first
// failure of a row is kept.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "database/database.h"

namespace vorla::database::tariffrows {

class Columns {
 public:
  explicit Columns(const Row& row) : row_(row) {}

  std::string Str() { return keep(row_.StrictStr(i_++), std::string()); }
  int64_t Int() { return keep(row_.StrictInt(i_++), int64_t{0}); }
  double Float() { return keep(row_.StrictFloat(i_++), 0.0); }
  bool Flag() { return Int() != 0; }
  std::string NullStr() { return row_.Str(i_++); }
  int64_t NullInt() { return row_.IsNull(i_) ? (++i_, int64_t{0}) : Int(); }
  double NullFloat() { return row_.IsNull(i_) ? (++i_, 0.0) : Float(); }
  Time NullTime() { return row_.TimeAt(i_++); }

  const std::optional<Error>& err() const { return err_; }

 private:
  template <class T>
  T keep(Result<T> v, T fallback) {
    if (v) return std::move(*v);
    if (!err_) err_ = v.error();
    return fallback;
  }

  const Row& row_;
  size_t i_ = 0;
  std::optional<Error> err_;
};

}  // namespace vorla::database::tariffrows
