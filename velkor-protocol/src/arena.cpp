// Text form of the arena record's payload kind.
#include "velkor_protocol/arena.h"

namespace velkor::arena {

std::string to_string(PayloadType type) {
  // A reader may meet any byte here; it is never used as an index.
  switch (type) {
    case PayloadType::JsonResult: return "JsonResult";
    case PayloadType::ArrowIpc: return "ArrowIpc";
    case PayloadType::CsvBytes: return "CsvBytes";
    case PayloadType::MemfdHandle: return "MemfdHandle";
  }
  return "Unknown(" + std::to_string(static_cast<unsigned>(type)) + ")";
}

}  // namespace velkor::arena
