// The DAG wire format: a GVariant `(a(us)a(uu))` of nodes (id, JSON parameter text) and edges
// (from, to), decoded strictly into the ordered list of nodes that the executor runs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::hub {

//! The four node kinds, matched byte for byte against the JSON "type" text.
enum class NodeType { Ingest = 0, SqlQuery = 1, TavrenCrunch = 2, PimraPlot = 3 };

//! "Ingest", "SqlQuery", "TavrenCrunch", "PimraPlot".
std::string_view node_type_name(NodeType type) noexcept;

struct ParsedNode {
  std::vector<std::uint32_t> inputs;   //!< producers: `from` of each edge into this node, edge order
  std::vector<std::uint32_t> outputs;  //!< consumers: `to` of each edge out of this node, edge order
  //! The members of the JSON object that nodes read: "type", "dataset_path", "query", "column",
  //! "format", "width" and "height", those present and no other. A kept array or object is empty.
  nlohmann::json params;
  std::uint32_t node_id = 0;
  NodeType node_type = NodeType::Ingest;
};

class DagError {
 public:
  enum class Kind { GVariantDecode, JsonPayload, UnknownNodeType };

  //! "Failed to deserialize GVariantDag: {description}"
  static DagError gvariant_decode(std::string_view description);
  //! "Invalid JSON payload: {description}"
  static DagError json_payload(std::string_view description);
  //! The "type" text as sent, or "null".
  static DagError unknown_node_type(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  //! "GVariant deserialization failed: {}", "JSON payload parsing failed: {}",
  //! "Unknown node type: {}".
  [[nodiscard]] std::string display() const;

 private:
  DagError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

//! Decodes `dag_bytes` (the whole array is one little-endian GVariant value starting at byte 0;
//! only bytes in normal form are accepted, never repaired) and each node's JSON text (exactly
//! one value, at most 127 levels of nesting, a known "type"). Every byte of a JSON text is
//! checked, but only the members in `ParsedNode::params` are kept. Pure: opens and logs nothing,
//! and holds nothing of `dag_bytes` once it returns.
std::expected<std::vector<ParsedNode>, DagError> parse_dag(std::span<const std::uint8_t> dag_bytes);

}  // namespace velkor::hub
