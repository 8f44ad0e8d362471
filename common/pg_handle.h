// Single owners of libpq's handles.
#pragma once

#include <memory>

#include "common/pg_forward.h"

namespace common {

struct PgConnFinish {
  void operator()(PGconn* c) const;  // PQfinish
};
struct PgResultClear {
  void operator()(PGresult* r) const;  // PQclear
};

using PgConnPtr = std::unique_ptr<PGconn, PgConnFinish>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultClear>;

}  // namespace common
