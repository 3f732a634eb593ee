// A database handle that forwards to another and counts the statements it is
// given (queries and the rest alike).
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"

namespace vorla::testing {

class CountingDB : public database::Database {
 public:
  explicit CountingDB(database::Database& inner) : inner_(inner) {}
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    ++statements;
    return inner_.ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    ++statements;
    return inner_.QueryArgs(ctx, sql, args);
  }
  bool InTx() const override { return inner_.InTx(); }
  void AfterCommit(std::function<void()> fn) override { inner_.AfterCommit(std::move(fn)); }
  const date::time_zone* Zone() const override { return inner_.Zone(); }
  int statements = 0;

 private:
  database::Database& inner_;
};

}  // namespace vorla::testing
