// One libpq result with a single owner, read as text: what a statement run by pg_statement.h
// gives back.
#pragma once

#include <string_view>

#include "common/pg_handle.h"

namespace common {

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}
  PGresult* get() const { return r_.get(); }
  explicit operator bool() const { return r_ != nullptr; }

  int rows() const;
  int columns() const;
  bool isNull(int row, int col) const;
  // The cell's text, valid while the result lives; empty for NULL.
  std::string_view text(int row, int col) const;
  unsigned columnType(int col) const;  // the column's type OID
  // The rows an INSERT, UPDATE or DELETE touched; 0 for other statements.
  long long affectedRows() const;

 private:
  PgResultPtr r_;
};

}  // namespace common
