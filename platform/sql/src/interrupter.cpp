// The interrupt handle: it keeps the request and, while a query runs, the connection to
// interrupt, under one lock so that a connection is never interrupted after it was closed.
#include "interrupter.h"

#include <duckdb.h>

#include "sql/query.h"

namespace velkor::sql {

void QueryInterrupter::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  requested_ = true;
  if (connection_ != nullptr) duckdb_interrupt(static_cast<duckdb_connection>(connection_));
}

bool QueryInterrupter::requested() const noexcept {
  std::lock_guard lock(mutex_);
  return requested_;
}

AttachedInterrupter::AttachedInterrupter(QueryInterrupter* interrupter,
                                         duckdb_connection connection)
    : interrupter_(interrupter) {
  if (interrupter_ == nullptr) return;
  std::lock_guard lock(interrupter_->mutex_);
  interrupter_->connection_ = connection;
}

AttachedInterrupter::~AttachedInterrupter() {
  if (interrupter_ == nullptr) return;
  std::lock_guard lock(interrupter_->mutex_);
  interrupter_->connection_ = nullptr;
}

bool AttachedInterrupter::requested() const noexcept {
  return interrupter_ != nullptr && interrupter_->requested();
}

}  // namespace velkor::sql
