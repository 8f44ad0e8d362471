// Single owners of libpq's handles.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace common {

struct PgConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

using PgConnPtr = std::unique_ptr<PGconn, PgConnFinish>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultClear>;

}  // namespace common
