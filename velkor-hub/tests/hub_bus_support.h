// Helpers for the hub's bus tests: the real hub program on the private bus (beside the real
// refinery), DAGs built the way a client builds them, and ExecuteDag calls.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bus_support.h"

namespace velkor::testing::bus {

inline constexpr const char* kHubName = "org.velkor.VelkorHub1";
inline constexpr const char* kHubPath = "/org/velkor/VelkorHub1";
inline constexpr const char* kHubInterface = "org.velkor.VelkorHub1";
inline constexpr const char* kSucceeded = "Execution completed successfully";

//! One node of a DAG: its id and its JSON parameter text.
struct DagNode {
  std::uint32_t id;
  std::string json;
};
struct DagEdge {
  std::uint32_t from;
  std::uint32_t to;
};

//! The GVariant `(a(us)a(uu))` bytes of a DAG, little-endian.
inline std::vector<std::uint8_t> encode_dag(const std::vector<DagNode>& nodes,
                                            const std::vector<DagEdge>& edges = {}) {
  GVariantBuilder node_list;
  g_variant_builder_init(&node_list, G_VARIANT_TYPE("a(us)"));
  for (const auto& n : nodes) g_variant_builder_add(&node_list, "(us)", n.id, n.json.c_str());
  GVariantBuilder edge_list;
  g_variant_builder_init(&edge_list, G_VARIANT_TYPE("a(uu)"));
  for (const auto& e : edges) g_variant_builder_add(&edge_list, "(uu)", e.from, e.to);
  dbus::Variant dag =
      dbus::Variant::take(g_variant_new("(a(us)a(uu))", &node_list, &edge_list));
  if (G_BYTE_ORDER == G_BIG_ENDIAN) dag = dbus::Variant::take(g_variant_byteswap(dag.get()));
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(dag.get()));
  return {data, data + g_variant_get_size(dag.get())};
}

inline std::string ingest_node(const std::string& path) {
  return nlohmann::json{{"type", "Ingest"}, {"dataset_path", path}}.dump();
}
inline std::string sql_node(const std::string& query) {
  return nlohmann::json{{"type", "SqlQuery"}, {"query", query}}.dump();
}
inline std::string crunch_node(const std::string& column) {
  return nlohmann::json{{"type", "TavrenCrunch"}, {"column", column}}.dump();
}

//! Ingest (1) -> SqlQuery (2) -> TavrenCrunch (3) of `column`, with ids offset by `base`.
inline std::vector<std::uint8_t> pipeline_dag(const std::string& csv, const std::string& column,
                                              std::uint32_t base = 0) {
  return encode_dag({{base + 1, ingest_node(csv)},
                     {base + 2, sql_node("SELECT " + column + " FROM dataset")},
                     {base + 3, crunch_node(column)}},
                    {{base + 1, base + 2}, {base + 2, base + 3}});
}

//! Calls ExecuteDag with `dag` on a connection of the caller's.
inline Client::Result execute_dag(const Client& client, const std::vector<std::uint8_t>& dag) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, dag.data(), dag.size(), 1);
  return client.call_to(kHubName, kHubPath, kHubInterface, "ExecuteDag",
                        g_variant_new_tuple(&bytes, 1));
}
inline Client::Result execute_dag(const std::vector<std::uint8_t>& dag) {
  Client client;
  return execute_dag(client, dag);
}

//! The message of an "Execution failed" reply, or what came instead.
inline std::string failure_of(const Client::Result& reply) {
  constexpr std::string_view kPrefix = "org.freedesktop.DBus.Error.Failed: Execution failed: ";
  if (reply.ok()) return "<succeeded: " + reply.text() + ">";
  if (!reply.error.starts_with(kPrefix)) return "<other error: " + reply.error + ">";
  return reply.error.substr(kPrefix.size());
}

//! The real hub program on the private bus, reading the data plane `arena`.
class Hub : public ServiceProcess {
 public:
  //! Starts the program; unless `expect_live` is false, waits until it owns its name.
  explicit Hub(const arena::ArenaNames& arena, EnvOverrides overrides = {},
               bool expect_live = true)
      : ServiceProcess(build_program("velkor-hub", "velkor-hub"), "velkor-hub-bus",
                       with_arena_env(arena, std::move(overrides))) {
    if (expect_live) {
      EXPECT_TRUE(wait_name_owned(kHubName)) << "hub did not start:\n" << out() << err();
    }
  }
};

}  // namespace velkor::testing::bus
