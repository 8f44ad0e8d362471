// libpq's handle types, declared without libpq's header, so that a header which only passes
// the handles along keeps <libpq-fe.h> out of every file that includes it. The typedefs are
// libpq-fe.h's own; repeating them where both are seen is allowed.
#pragma once

extern "C" {
struct pg_conn;    // NOLINT(readability-identifier-naming): libpq's name
struct pg_result;  // NOLINT(readability-identifier-naming): libpq's name
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
}
