/*
 * Each accessor forwards to the matching libpq call on the owned result.
 */
#include "common/pg_result.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace common {

int PgResult::rows() const {
  return PQntuples(r_.get());
}

int PgResult::columns() const {
  return PQnfields(r_.get());
}

bool PgResult::isNull(int row, int col) const {
  return PQgetisnull(r_.get(), row, col) != 0;
}

std::string_view PgResult::text(int row, int col) const {
  return {PQgetvalue(r_.get(), row, col),
          static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
}

unsigned PgResult::columnType(int col) const {
  return PQftype(r_.get(), col);
}

long long PgResult::affectedRows() const {
  // PQcmdTuples gives the count as text, such as 1 after UPDATE 1; atoll turns its empty text for
  // other statements into 0.
  return std::atoll(PQcmdTuples(r_.get()));
}

}  // namespace common
