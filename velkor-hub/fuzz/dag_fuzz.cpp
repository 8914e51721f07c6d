// Fuzz harness for parse_dag: any bytes give a node list or one DagError. A parsed node is always a
// JSON object whose "type" names its kind, and every refused GVariant value has its fault named.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::hub::DagError;
  const auto nodes = velkor::hub::parse_dag(std::span(data, size));
  if (!nodes) {
    const DagError& error = nodes.error();
    switch (error.kind()) {
      case DagError::Kind::GVariantDecode:
        // The generic description is a fallback for a refusal that no specific check explains.
        if (!error.text().starts_with("Failed to deserialize GVariantDag: ") ||
            error.text().ends_with("not in the normal form of the type (a(us)a(uu))")) {
          __builtin_trap();
        }
        break;
      case DagError::Kind::JsonPayload:
        if (!error.text().starts_with("Invalid JSON payload: ")) __builtin_trap();
        break;
      case DagError::Kind::UnknownNodeType:
        break;
    }
    return 0;
  }
  for (const auto& node : *nodes) {
    const auto type = node.params.find("type");
    if (!node.params.is_object() || type == node.params.end() || !type->is_string() ||
        type->get<std::string>() != velkor::hub::node_type_name(node.node_type)) {
      __builtin_trap();
    }
  }
  return 0;
}
