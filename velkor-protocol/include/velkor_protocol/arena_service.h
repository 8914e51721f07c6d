// The message type under which both sides of the data plane open its publish-subscribe service:
// the writer and the reader must declare exactly the same one.
#pragma once

#include <string>

#include "pubsub/pubsub.h"
#include "velkor_protocol/arena.h"

namespace velkor::arena {

inline pubsub::MessageType arena_message_type() {
  return {std::string(kArenaHeaderTypeName), kArenaMessageSize, kArenaMessageAlignment};
}

}  // namespace velkor::arena
