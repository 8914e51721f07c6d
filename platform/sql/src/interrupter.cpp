// The interrupt handle: it keeps the request, which any stage can look at without a lock, and,
// while a query runs, the connections to interrupt, under a lock so that a connection is never
// interrupted after it was closed.
#include "interrupter.h"

#include <algorithm>

#include <duckdb.h>

#include "sql/query.h"

namespace velkor::sql {

void QueryInterrupter::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  stop_.request_stop();
  for (void* connection : connections_) duckdb_interrupt(static_cast<duckdb_connection>(connection));
}

AttachedInterrupter::AttachedInterrupter(QueryInterrupter* interrupter,
                                         duckdb_connection connection)
    : interrupter_(interrupter), connection_(connection) {
  if (interrupter_ == nullptr) return;
  std::lock_guard lock(interrupter_->mutex_);
  interrupter_->connections_.push_back(connection);
}

AttachedInterrupter::~AttachedInterrupter() {
  if (interrupter_ == nullptr) return;
  std::lock_guard lock(interrupter_->mutex_);
  std::erase(interrupter_->connections_, static_cast<void*>(connection_));
}

bool AttachedInterrupter::requested() const noexcept {
  return interrupter_ != nullptr && interrupter_->requested();
}

}  // namespace velkor::sql
