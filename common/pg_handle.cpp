/*
 * Deleters for PgConnPtr and PgResultPtr, passing the handle to PQfinish or PQclear.
 */
#include "common/pg_handle.h"

#include <libpq-fe.h>

namespace common {

void PgConnFinish::operator()(PGconn* c) const {
  PQfinish(c);
}

void PgResultClear::operator()(PGresult* r) const {
  PQclear(r);
}

}  // namespace common
