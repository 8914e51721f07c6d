// Ties a QueryInterrupter to a connection of the running query for the lifetime of a scope; a
// query that runs on several connections attaches each of them.
#pragma once

#include <duckdb.h>

#include "sql/query.h"

namespace velkor::sql {

class AttachedInterrupter {
 public:
  //! `interrupter` may be null (nobody can stop the query).
  AttachedInterrupter(QueryInterrupter* interrupter, duckdb_connection connection);
  ~AttachedInterrupter();
  AttachedInterrupter(const AttachedInterrupter&) = delete;
  AttachedInterrupter& operator=(const AttachedInterrupter&) = delete;

  [[nodiscard]] bool requested() const noexcept;

 private:
  QueryInterrupter* interrupter_;
  duckdb_connection connection_;
};

}  // namespace velkor::sql
