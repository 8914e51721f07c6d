// parse_dag: see dag.h. The GVariant is decoded by GLib and accepted only in normal form, because
// GLib's reader otherwise substitutes defaults for malformed parts instead of failing; when it is
// refused, the bytes are examined once more to say which part is malformed. Of a node's JSON text
// only the members that nodes read are kept: a call carries up to 64 MiB of text, and a tree of
// all of it would cost gigabytes. A quick check of our own takes the valid texts; the library's
// reader takes the rest, and describes their faults.
#include "dag.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "dbus/dbus.h"
#include "text/utf8.h"

namespace velkor::hub {

// GVariant data on the wire is little-endian and GLib reads it in the machine's order.
static_assert(std::endian::native == std::endian::little,
              "the DAG decoder reads little-endian data");

namespace {

constexpr std::array<std::pair<NodeType, std::string_view>, 4> kNodeTypeNames{{
    {NodeType::Ingest, "Ingest"},
    {NodeType::SqlQuery, "SqlQuery"},
    {NodeType::TavrenCrunch, "TavrenCrunch"},
    {NodeType::PimraPlot, "PimraPlot"},
}};

constexpr std::size_t kMaxJsonDepth = 127;

//! The members of a node's JSON object that the executor and the plot node read; every other
//! member is validated and dropped.
constexpr std::array<std::string_view, 7> kKeptMembers{
    "type", "dataset_path", "query", "column", "format", "width", "height"};

// Each node receives its own copy of the lists of its id, so nodes that repeat an id multiply the
// edges: a few hundred kilobytes of repeats would ask for gigabytes. A graph whose ids are unique
// holds at most two ids per edge, and an `ay` argument that fits the bus (64 MiB) carries fewer
// than 2^23 edges, so this bound refuses only graphs that repeat ids.
constexpr std::size_t kMaxListedIds = std::size_t{1} << 24;

constexpr const char* kDagType = "(a(us)a(uu))";

struct BytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};

struct WireNode {
  std::uint32_t id;
  std::string_view json_text;  //!< points into the decoded value
};

struct WireEdge {
  std::uint32_t from;
  std::uint32_t to;
};

static_assert(sizeof(WireEdge) == 2 * sizeof(std::uint32_t), "edges are copied as (uu) pairs");

dbus::Variant child(GVariant* container, gsize index) {
  return dbus::Variant::take(g_variant_get_child_value(container, index));
}

//! The size of the framing offsets of a container of `size` bytes.
std::size_t offset_size(std::size_t size) {
  if (size == 0) return 0;
  if (size <= 0xff) return 1;
  if (size <= 0xffff) return 2;
  if (size <= 0xffffffffu) return 4;
  return 8;
}

std::size_t read_offset(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, width);  // little-endian: the low bytes come first
  return static_cast<std::size_t>(value);
}

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

//! Where the two arrays of a `(a(us)a(uu))` value lie, read from its framing offset. Unchecked:
//! the fault description checks each part, and a value in normal form has them right.
struct WireLayout {
  std::size_t nodes_end;    //!< the node array is [0, nodes_end)
  std::size_t edges_start;  //!< the edge array is [edges_start, frame_start)
  std::size_t frame_start;  //!< the record's framing offset, its last bytes

  WireLayout(const std::uint8_t* base, std::size_t size)
      : frame_start(size - offset_size(size)) {
    nodes_end = read_offset(base + frame_start, size - frame_start);
    edges_start = align4(nodes_end);
  }
};

//! The node array's table of framing offsets, which holds the end of each node; the table's own
//! start is its last entry, and each node starts at the next multiple of 4 after the one before.
struct NodeTable {
  const std::uint8_t* nodes;
  std::size_t width;
  std::size_t start;

  NodeTable(const std::uint8_t* nodes_begin, std::size_t nodes_end)
      : nodes(nodes_begin),
        width(offset_size(nodes_end)),
        start(nodes_end == 0 ? 0 : read_offset(nodes + nodes_end - width, width)) {}

  //! Whether the table lies within the array and holds whole offsets (checked only when the
  //! value was refused).
  [[nodiscard]] bool fits(std::size_t nodes_end) const {
    return nodes_end == 0 || (start <= nodes_end - width && (nodes_end - start) % width == 0);
  }
  [[nodiscard]] std::size_t count(std::size_t nodes_end) const {
    return nodes_end == 0 ? 0 : (nodes_end - start) / width;
  }
  [[nodiscard]] std::size_t end_of(std::size_t index) const {
    return read_offset(nodes + start + index * width, width);
  }
  [[nodiscard]] std::size_t start_of(std::size_t index) const {
    return index == 0 ? 0 : align4(end_of(index - 1));
  }
};

//! A value that GLib accepted in normal form, read in place through its framing offsets: no
//! value is made per node. It reads the caller's bytes, so it must not outlive them.
class WireDag {
 public:
  explicit WireDag(dbus::Variant value)
      : value_(std::move(value)),
        base_(static_cast<const std::uint8_t*>(g_variant_get_data(value_.get()))),
        layout_(base_, g_variant_get_size(value_.get())),
        table_(base_, layout_.nodes_end) {}

  [[nodiscard]] std::size_t node_count() const { return table_.count(layout_.nodes_end); }

  //! A (us) in normal form is its 4-byte id, then its text and the text's terminating zero byte.
  [[nodiscard]] WireNode node(std::size_t index) const {
    const std::size_t start = table_.start_of(index);
    const std::size_t end = table_.end_of(index);
    std::uint32_t id = 0;
    std::memcpy(&id, base_ + start, sizeof id);
    const auto* text = reinterpret_cast<const char*>(base_ + start + sizeof id);
    return {id, std::string_view(text, end - start - sizeof id - 1)};
  }

  [[nodiscard]] std::vector<WireEdge> edges() const {
    std::vector<WireEdge> edges((layout_.frame_start - layout_.edges_start) / sizeof(WireEdge));
    if (!edges.empty()) {
      std::memcpy(edges.data(), base_ + layout_.edges_start, edges.size() * sizeof(WireEdge));
    }
    return edges;
  }

 private:
  dbus::Variant value_;
  const std::uint8_t* base_;
  WireLayout layout_;
  NodeTable table_;
};

//! Why the JSON text of one `(us)` node is malformed, judged from its raw bytes.
std::string describe_node_fault(GVariant* node, std::size_t index) {
  const std::string where = "node " + std::to_string(index) + " (counted from 0): ";
  const std::size_t size = g_variant_get_size(node);
  const auto* data = static_cast<const char*>(g_variant_get_data(node));
  if (size < 5) {
    return where + "it is " + std::to_string(size) +
           " bytes long, too short for a 4-byte id and a zero-terminated text";
  }
  const std::string_view text(data + 4, size - 4);
  if (text.back() != '\0') return where + "its JSON text has no terminating zero byte";
  if (text.find('\0') != text.size() - 1) {
    return where + "its JSON text holds a zero byte before its end";
  }
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size() - 1), nullptr)) {
    return where + "its JSON text is not valid UTF-8";
  }
  return where + "it is malformed";
}

//! Names the first malformed part of a value that GLib refused as not in normal form.
std::string describe_wire_fault(GVariant* dag) {
  const auto* base = static_cast<const std::uint8_t*>(g_variant_get_data(dag));
  const std::size_t size = g_variant_get_size(dag);

  // The outer record: its last bytes give the end of the node array; the edge array starts at
  // the next multiple of 4 and ends where that framing offset begins.
  const auto [nodes_end, edges_start, frame_start] = WireLayout(base, size);
  if (nodes_end > frame_start) {
    return "the node array would end at byte " + std::to_string(nodes_end) +
           ", past the framing offset at byte " + std::to_string(frame_start);
  }
  for (std::size_t i = nodes_end; i < std::min(edges_start, frame_start); ++i) {
    if (base[i] != 0) return "padding byte " + std::to_string(i) + " is not zero";
  }
  if (edges_start > frame_start) {
    return "the edge array would start at byte " + std::to_string(edges_start) +
           ", beyond the framing offset at byte " + std::to_string(frame_start);
  }
  const std::size_t edges_size = frame_start - edges_start;
  if (edges_size % 8 != 0) {
    return "the edge array is " + std::to_string(edges_size) +
           " bytes long, not a whole number of 8-byte edges (bytes appended to a value, or a D-Bus "
           "marshalling of it, shift its framing)";
  }

  // The node array: its last framing offset gives where the table of framing offsets begins;
  // each offset is the end of one node, and the next node starts at the next multiple of 4.
  const NodeTable table(base, nodes_end);
  if (!table.fits(nodes_end)) return "the framing offsets of the node array are out of range";
  const std::size_t count = table.count(nodes_end);
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = table.end_of(i);
    const std::string node = "node " + std::to_string(i) + " (counted from 0) would end at byte " +
                             std::to_string(end);
    if (end > table.start) {
      return node + ", past the framing offsets of the node array at byte " +
             std::to_string(table.start);
    }
    if (end < start) return node + ", before its start at byte " + std::to_string(start);
    const std::size_t next = i + 1 < count ? align4(end) : end;
    for (std::size_t p = end; p < std::min(next, table.start); ++p) {
      if (base[p] != 0) return "padding byte " + std::to_string(p) + " is not zero";
    }
    start = next;
  }
  const auto node_array = child(dag, 0);
  for (gsize i = 0; i < g_variant_n_children(node_array.get()); ++i) {
    const auto node = child(node_array.get(), i);
    if (!g_variant_is_normal_form(node.get())) return describe_node_fault(node.get(), i);
  }
  return "it is not in the normal form of the type " + std::string(kDagType);
}

std::expected<WireDag, DagError> decode_wire(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(DagError::gvariant_decode(
        "the data is empty, and no value of this type is empty (the graph without nodes is the "
        "single byte 00)"));
  }
  // No copy: the value is dropped inside parse_dag, while the caller still holds the bytes (GLib
  // copies them itself should they be misaligned for the type).
  const std::unique_ptr<GBytes, BytesUnref> borrowed(
      g_bytes_new_static(bytes.data(), bytes.size()));
  auto value = dbus::Variant::take(
      g_variant_new_from_bytes(G_VARIANT_TYPE(kDagType), borrowed.get(), FALSE));
  if (!g_variant_is_normal_form(value.get())) {
    return std::unexpected(DagError::gvariant_decode(describe_wire_fault(value.get())));
  }
  return WireDag(std::move(value));
}

//! Where the JSON text first nests deeper than kMaxJsonDepth, as the reader would name it; empty
//! when it does not. Runs before the reader, whose events carry no position, so that the fault
//! names the line and column of the level too many, ahead of any later syntax fault.
std::string depth_fault(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return "parse error at line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": arrays and objects nest deeper than " +
               std::to_string(kMaxJsonDepth) + " levels";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

//! The reader's description of a fault without its "[json.exception.parse_error.101] " tag;
//! its line and column stay.
std::string_view without_library_tag(std::string_view description) {
  if (description.starts_with('[')) {
    if (const auto end = description.find("] "); end != std::string_view::npos) {
      description.remove_prefix(end + 2);
    }
  }
  return description;
}

//! The reader's events for one node's JSON text: the whole text is checked, but only the
//! top-level members named in kKeptMembers are kept, so that no tree of the rest is built. A kept
//! array or object is kept empty: nothing reads inside one.
class KeptMembers {
 public:
  using json = nlohmann::json;

  bool null() { return keep(nullptr); }
  bool boolean(bool value) { return keep(value); }
  bool number_integer(json::number_integer_t value) { return keep(value); }
  bool number_unsigned(json::number_unsigned_t value) { return keep(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return keep(value); }
  bool string(json::string_t& value) { return keep(std::move(value)); }
  bool binary(json::binary_t&) { return true; }  // JSON text holds none
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1 && std::ranges::find(kKeptMembers, name) != kKeptMembers.end()) {
      member_ = std::move(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    fault_ = without_library_tag(error.what());
    return false;
  }

  //! The kept members of a JSON object; null for any other JSON value.
  [[nodiscard]] json take_params() { return std::move(params_); }
  //! The description of the first fault, once the reader has stopped at it.
  [[nodiscard]] const std::string& fault() const { return fault_; }

 private:
  //! A value, or the start of an array or object: kept when a kept member's key came just before.
  bool keep(json value) {
    if (member_) {
      params_[std::move(*member_)] = std::move(value);  // a repeated key: the last one wins
      member_.reset();
    }
    return true;
  }
  bool open(json::value_t kind) {
    if (depth_ == 0 && kind == json::value_t::object) {
      params_ = json::object();
    } else if (member_) {
      keep(json(kind));  // only then: an empty object costs an allocation
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  json params_;
  std::optional<json::string_t> member_;  //!< a kept key at the top level, until its value comes
  std::size_t depth_ = 0;                 //!< 0 outside the value, 1 inside the outermost one
  std::string fault_;
};

//! The params of a text by the library's reader, which also describes its fault.
std::expected<nlohmann::json, DagError> read_params(std::string_view text) {
  if (auto fault = depth_fault(text); !fault.empty()) {
    return std::unexpected(DagError::json_payload(fault));
  }
  // The reader skips a leading byte order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(DagError::json_payload(
        "parse error at line 1, column 1: a byte order mark is not JSON white space"));
  }
  KeptMembers members;
  try {
    // Strict: exactly one value, only JSON white space around it, no comments.
    if (!nlohmann::json::sax_parse(text, &members)) {
      return std::unexpected(DagError::json_payload(members.fault()));
    }
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(DagError::json_payload(without_library_tag(error.what())));
  }
  return members.take_params();
}

//! A member kept by QuickScan: its key as written, and its value's text, of which an array or an
//! object leaves only its opening bracket, as it is kept empty.
struct KeptText {
  std::string_view key;
  std::string_view value;
};

//! A strict JSON check that notes only where the kept members are. It allocates nothing per value
//! and runs many times faster than the library's reader, which keeps each token's text for the
//! description of a fault. It leaves every text it refuses to that reader: the faulty ones, and
//! the few valid ones it does not judge itself (an escape in a top-level key, which may spell a
//! kept name; a number that may not fit a double; nesting beyond kMaxJsonDepth).
class QuickScan {
 public:
  explicit QuickScan(std::string_view text) : text_(text) {}

  //! Whether the text is one JSON value with only JSON white space around it.
  bool accepts() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return at_ == text_.size();
  }
  //! Once accepted: whether the value is an object, and its kept members in text order.
  [[nodiscard]] bool is_object() const noexcept { return is_object_; }
  [[nodiscard]] const std::vector<KeptText>& kept() const noexcept { return kept_; }

 private:
  //! The value that starts here, inside `depth` arrays and objects.
  bool value(std::size_t depth) {
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return members(depth + 1);
      case '[':
        return elements(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  //! An object at nesting `level`, from its opening brace.
  bool members(std::size_t level) {
    if (level > kMaxJsonDepth) return false;
    is_object_ = is_object_ || level == 1;
    ++at_;
    skip_space();
    if (take('}')) return true;
    do {
      skip_space();
      const std::size_t key_start = at_ + 1;
      if (!next_is('"') || !string()) return false;
      const std::string_view key = text_.substr(key_start, at_ - 1 - key_start);
      skip_space();
      if (!take(':')) return false;
      skip_space();
      const std::size_t value_start = at_;
      if (!value(level)) return false;
      if (level == 1) {
        if (key.find('\\') != std::string_view::npos) return false;
        if (std::ranges::find(kKeptMembers, key) != kKeptMembers.end()) {
          kept_.push_back({key, value_text(value_start)});
        }
      }
      skip_space();
    } while (take(','));
    return take('}');
  }

  //! An array at nesting `level`, from its opening bracket.
  bool elements(std::size_t level) {
    if (level > kMaxJsonDepth) return false;
    ++at_;
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      if (!value(level)) return false;
      skip_space();
    } while (take(','));
    return take(']');
  }

  //! A string, from its opening quote: escapes as JSON has them, no control characters,
  //! well-formed UTF-8.
  bool string() {
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        const text::Utf8Step step = text::next_utf8(text_.substr(at_));
        if (!step.valid) return false;
        at_ += step.length;
      }
    }
    return false;
  }

  //! An escape, from its backslash; a UTF-16 surrogate only as a high one followed by a low one.
  bool escape() {
    ++at_;
    if (at_ == text_.size()) return false;
    const char kind = text_[at_++];
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) return true;
    if (kind != 'u') return false;
    const auto unit = hex_unit();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (!take('\\') || !take('u')) return false;
    const auto low = hex_unit();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  //! The four hex digits of a \u escape.
  std::optional<unsigned> hex_unit() {
    if (text_.size() - at_ < 4) return std::nullopt;
    unsigned unit = 0;
    const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, unit, 16);
    if (error != std::errc() || end != text_.data() + at_ + 4) return std::nullopt;
    at_ += 4;
    return unit;
  }

  //! A number as JSON writes it, which a double can hold (the reader refuses one it cannot).
  bool number() {
    const std::size_t start = at_;
    take('-');
    if (!take('0') && !digits()) return false;
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // An integer of up to 300 digits fits a double; anything else is converted to be sure, and
    // one that overflows or underflows is left to the reader.
    if (integer && at_ - start <= 300) return true;
    double parsed = 0;
    const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, parsed);
    return error == std::errc() && end == text_.data() + at_ && std::isfinite(parsed);
  }

  //! One digit or more.
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  [[nodiscard]] bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  //! The text of the value that started at `start` and ended here; an array's or object's
  //! opening bracket alone.
  [[nodiscard]] std::string_view value_text(std::size_t start) const {
    const bool container = text_[start] == '{' || text_[start] == '[';
    return text_.substr(start, container ? 1 : at_ - start);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool is_object_ = false;
  std::vector<KeptText> kept_;
};

//! The params of a text QuickScan accepted; nothing should a kept value not read as the scan
//! judged it, so that the reader decides.
std::optional<nlohmann::json> kept_params(const QuickScan& scan) {
  using json = nlohmann::json;
  if (!scan.is_object()) return json();
  json params = json::object();
  for (const auto& [key, value] : scan.kept()) {
    json& member = params[std::string(key)];  // a repeated key: the last one wins
    if (value == "{") {
      member = json::object();
    } else if (value == "[") {
      member = json::array();
    } else if (value.front() == '"' && value.find('\\') == std::string_view::npos) {
      member = std::string(value.substr(1, value.size() - 2));
    } else {
      // A number, true, false, null, or a string with escapes: as the library reads it.
      try {
        member = json::parse(value);
      } catch (const json::exception&) {
        return std::nullopt;
      }
    }
  }
  return params;
}

std::expected<nlohmann::json, DagError> parse_params(std::string_view text) {
  if (QuickScan scan(text); scan.accepts()) {
    if (auto params = kept_params(scan)) return std::move(*params);
  }
  return read_params(text);
}

std::expected<NodeType, DagError> node_type_of(const nlohmann::json& params) {
  if (!params.is_object()) return std::unexpected(DagError::unknown_node_type("null"));
  const auto type = params.find("type");
  if (type == params.end() || !type->is_string()) {
    return std::unexpected(DagError::unknown_node_type("null"));
  }
  const auto& text = type->get_ref<const std::string&>();
  for (const auto& [kind, name] : kNodeTypeNames) {
    if (text == name) return kind;
  }
  return std::unexpected(DagError::unknown_node_type(text));
}

//! The edges twice, ordered by consumer and by producer with edge order kept among equal ids,
//! so that a node's list is one range found by binary search: two flat arrays instead of a map
//! holding a list per id.
class EdgeIndex {
 public:
  explicit EdgeIndex(std::vector<WireEdge> edges) : by_from_(edges), by_to_(std::move(edges)) {
    std::ranges::stable_sort(by_from_, {}, &WireEdge::from);
    std::ranges::stable_sort(by_to_, {}, &WireEdge::to);
  }

  //! `from` of every edge into `id`, in edge order.
  [[nodiscard]] std::vector<std::uint32_t> inputs_of(std::uint32_t id) const {
    return other_ends(edges_with(by_to_, &WireEdge::to, id), &WireEdge::from);
  }
  //! `to` of every edge out of `id`, in edge order.
  [[nodiscard]] std::vector<std::uint32_t> outputs_of(std::uint32_t id) const {
    return other_ends(edges_with(by_from_, &WireEdge::from, id), &WireEdge::to);
  }
  //! How many ids the two lists of `id` hold together.
  [[nodiscard]] std::size_t listed_for(std::uint32_t id) const {
    return edges_with(by_to_, &WireEdge::to, id).size() +
           edges_with(by_from_, &WireEdge::from, id).size();
  }

 private:
  using End = std::uint32_t WireEdge::*;

  static std::span<const WireEdge> edges_with(const std::vector<WireEdge>& sorted, End end,
                                              std::uint32_t id) {
    const auto [first, last] = std::ranges::equal_range(sorted, id, {}, end);
    return {first, last};
  }
  static std::vector<std::uint32_t> other_ends(std::span<const WireEdge> edges, End other) {
    std::vector<std::uint32_t> ids;
    ids.reserve(edges.size());
    for (const WireEdge& edge : edges) ids.push_back(edge.*other);
    return ids;
  }

  std::vector<WireEdge> by_from_;
  std::vector<WireEdge> by_to_;
};

}  // namespace

std::string_view node_type_name(NodeType type) noexcept {
  for (const auto& [kind, name] : kNodeTypeNames) {
    if (kind == type) return name;
  }
  return "Unknown";
}

DagError DagError::gvariant_decode(std::string_view description) {
  return {Kind::GVariantDecode, "Failed to deserialize GVariantDag: " + std::string(description)};
}

DagError DagError::json_payload(std::string_view description) {
  return {Kind::JsonPayload, "Invalid JSON payload: " + std::string(description)};
}

DagError DagError::unknown_node_type(std::string text) {
  return {Kind::UnknownNodeType, std::move(text)};
}

std::string DagError::display() const {
  switch (kind_) {
    case Kind::GVariantDecode:
      return "GVariant deserialization failed: " + text_;
    case Kind::JsonPayload:
      return "JSON payload parsing failed: " + text_;
    case Kind::UnknownNodeType:
      return "Unknown node type: " + text_;
  }
  return text_;
}

std::expected<std::vector<ParsedNode>, DagError> parse_dag(
    std::span<const std::uint8_t> dag_bytes) {
  auto wire = decode_wire(dag_bytes);
  if (!wire) return std::unexpected(std::move(wire.error()));

  const EdgeIndex edges(wire->edges());
  const std::size_t node_count = wire->node_count();
  std::size_t listed = 0;
  for (std::size_t i = 0; i < node_count; ++i) listed += edges.listed_for(wire->node(i).id);
  if (listed > kMaxListedIds) {
    return std::unexpected(DagError::gvariant_decode(
        "the nodes' lists of producers and consumers would hold " + std::to_string(listed) +
        " ids, more than " + std::to_string(kMaxListedIds) + " (node ids repeat too often)"));
  }

  std::vector<ParsedNode> nodes;
  nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const WireNode node = wire->node(i);
    auto params = parse_params(node.json_text);
    if (!params) return std::unexpected(std::move(params.error()));
    const auto type = node_type_of(*params);
    if (!type) return std::unexpected(type.error());
    nodes.push_back(
        {edges.inputs_of(node.id), edges.outputs_of(node.id), std::move(*params), node.id, *type});
  }
  return nodes;
}

}  // namespace velkor::hub
