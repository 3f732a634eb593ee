// A database handle that forwards to another and fails ("boom") every
// statement whose text contains a given piece; it counts the queries it
// forwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"

namespace vorla::testing {

class FailingDB : public database::Database {
 public:
  FailingDB(database::Database& inner, std::string failOn) : inner_(inner), failOn_(std::move(failOn)) {}
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    if (sql.find(failOn_) != std::string_view::npos) return Fail("boom");
    return inner_.ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    if (sql.find(failOn_) != std::string_view::npos) return Fail("boom");
    ++queries_;
    return inner_.QueryArgs(ctx, sql, args);
  }
  bool InTx() const override { return inner_.InTx(); }
  void AfterCommit(std::function<void()> fn) override { inner_.AfterCommit(std::move(fn)); }
  const date::time_zone* Zone() const override { return inner_.Zone(); }
  int queries() const { return queries_; }

 private:
  database::Database& inner_;
  std::string failOn_;
  int queries_ = 0;
};

}  // namespace vorla::testing
