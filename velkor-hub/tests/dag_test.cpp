// parse_dag against values built with GLib and against hand-made bytes: the wire examples, the
// "type" rules, strict JSON with the reader's fault texts, the members kept of a node, the nesting
// limit, edge lists, and malformed GVariant data.
#include "dag.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::hub {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Nodes = std::vector<std::pair<std::uint32_t, std::string>>;
using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Ids = std::vector<std::uint32_t>;

//! A new floating `(a(us)a(uu))` value.
GVariant* dag_value(const Nodes& nodes, const Edges& edges) {
  // Builds the node array first and the edge array second. Passing each builder by pointer to
  // g_variant_new with an array in the format ends that builder inside the call, so neither
  // builder needs a separate end or clear step.
  GVariantBuilder node_builder;
  g_variant_builder_init(&node_builder, G_VARIANT_TYPE("a(us)"));
  for (const auto& [id, text] : nodes) {
    // Nodes go into the array in the order given, duplicate ids included, so tests can check that
    // decoding keeps array order and repeats.
    g_variant_builder_add(&node_builder, "(us)", id, text.c_str());
  }
  GVariantBuilder edge_builder;
  g_variant_builder_init(&edge_builder, G_VARIANT_TYPE("a(uu)"));
  for (const auto& [from, to] : edges) g_variant_builder_add(&edge_builder, "(uu)", from, to);
  // The result is floating: each caller must either sink it (as dag_bytes does) or hand it to
  // something that takes the floating reference (as g_dbus_message_set_body does).
  return g_variant_new("(a(us)a(uu))", &node_builder, &edge_builder);
}

//! The serialisation of the value, as GLib writes it.
Bytes dag_bytes(const Nodes& nodes, const Edges& edges = {}) {
  // Sinking turns the floating reference into an owned one, so the single unref at the end of this
  // function is what frees the value.
  GVariant* value = g_variant_ref_sink(dag_value(nodes, edges));
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(value));
  // The pointer from g_variant_get_data belongs to the value, so the bytes are copied out before
  // the unref below releases it.
  Bytes bytes(data, data + g_variant_get_size(value));
  g_variant_unref(value);
  return bytes;
}

//! The same value as the body of a D-Bus message: length-prefixed arrays, 8-aligned structures.
Bytes dbus_marshalled(const Nodes& nodes) {
  // The path, interface and member only need to be valid D-Bus names; nothing but the body is kept
  // from this message.
  GDBusMessage* message = g_dbus_message_new_signal("/a", "a.b", "c");
  // The message takes the floating value as its body, so unreffing the message below also releases
  // the value.
  g_dbus_message_set_body(message, dag_value(nodes, {}));
  // Fixing the byte order makes the body length in the header little-endian, which is the order
  // the memcpy below reads it in.
  g_dbus_message_set_byte_order(message, G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  g_object_unref(message);
  std::uint32_t body_size = 0;
  std::memcpy(&body_size, blob + 4, sizeof body_size);  // the fixed header's body length
  // The body is the last body_size bytes of the blob, after the header and the padding that
  // follows it.
  Bytes body(blob + size - body_size, blob + size);
  g_free(blob);
  return body;
}

// On failure this records the error's display text as a test failure and returns an empty list, so
// the calling test keeps running and fails on its own size or content checks.
std::vector<ParsedNode> parse_ok(const Bytes& bytes) {
  auto nodes = parse_dag(bytes);
  EXPECT_TRUE(nodes.has_value()) << nodes.error().display();
  return nodes ? std::move(*nodes) : std::vector<ParsedNode>{};
}

// If parsing succeeds when it should not, this records a failure and returns a placeholder
// UnknownNodeType error, so the caller never reads error() of a success and its kind and text
// checks fail visibly.
DagError parse_error(const Bytes& bytes) {
  auto nodes = parse_dag(bytes);
  EXPECT_FALSE(nodes.has_value());
  return nodes ? DagError::unknown_node_type("(parsed)") : nodes.error();
}

// The smallest node text that parses, used wherever a test needs a valid node and does not care
// about its members.
std::string ingest() { return R"({"type":"Ingest"})"; }

TEST(DagWire, HandWrittenBytesDecode) {
  // A one-byte input decodes to an empty node list rather than to an error.
  EXPECT_TRUE(parse_ok({0x00}).empty());

  const Bytes one_node{0x01, 0x00, 0x00, 0x00, 0x7B, 0x7D, 0x00, 0x07, 0x08};
  const Bytes with_edge{0x01, 0x00, 0x00, 0x00, 0x7B, 0x7D, 0x00, 0x07, 0x01,
                        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08};
  // Pinning the hand-written bytes to GLib's own serialiser means the decoder is tested against
  // the real layout, both with and without an edge.
  EXPECT_EQ(dag_bytes({{1, "{}"}}), one_node);
  EXPECT_EQ(dag_bytes({{1, "{}"}}, {{1, 2}}), with_edge);
  // Both inputs decode as wire data, but the text "{}" has no "type" member, so each ends in
  // UnknownNodeType and is reported as null.
  for (const auto& bytes : {one_node, with_edge}) {
    const auto error = parse_error(bytes);
    EXPECT_EQ(error.kind(), DagError::Kind::UnknownNodeType);
    EXPECT_EQ(error.display(), "Unknown node type: null");
  }
}

TEST(DagWire, ParsedNodesKeepIdParamsAndOrder) {
  const std::string plot = R"({"type":"PimraPlot","format":"png","width":640,"height":480})";
  // Node 7 comes before node 3: the result follows array order, not id order. The plot text keeps
  // its whole params because every member it has is one of the kept names.
  const auto nodes = parse_ok(dag_bytes({{7, plot}, {3, R"({"type":"SqlQuery","query":"x"})"}}));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node_id, 7u);
  EXPECT_EQ(nodes[0].node_type, NodeType::PimraPlot);
  EXPECT_EQ(nodes[0].params, nlohmann::json::parse(plot));
  EXPECT_EQ(nodes[1].node_id, 3u);
  EXPECT_EQ(nodes[1].node_type, NodeType::SqlQuery);
}

TEST(DagJson, TypeRules) {
  struct Case {
    std::string json;
    std::string unknown_type;  // the text of UnknownNodeType, or empty when the node parses
    NodeType parsed = NodeType::Ingest;
  };
  // The "type" member must be a top-level string that matches one of the four names exactly,
  // including case and spaces; anything else reads as null. With repeated keys the last one
  // decides: "Ingest" followed by 1 is null, while an object followed by "PimraPlot" parses.
  const std::vector<Case> cases{
      {R"({"type":"Ingest","dataset_path":"/d.csv"})", "", NodeType::Ingest},
      {R"({"type":"SqlQuery"})", "", NodeType::SqlQuery},
      {R"({"type":"TavrenCrunch"})", "", NodeType::TavrenCrunch},
      {R"({"type":"PimraPlot"})", "", NodeType::PimraPlot},
      {R"({"type":"ingest"})", "ingest"},
      {R"({"type":"INGEST"})", "INGEST"},
      {R"({"type":" Ingest"})", " Ingest"},
      {R"({"type":"Ingest "})", "Ingest "},
      {R"({"Type":"Ingest"})", "null"},
      {R"({"type":1})", "null"},
      {R"({"type":null})", "null"},
      {R"({"type":true})", "null"},
      {R"({"type":["Ingest"]})", "null"},
      {R"({"type":{"type":"Ingest"}})", "null"},
      {R"({"dataset_path":"/d.csv"})", "null"},
      {R"([1,2])", "null"},
      {R"("Ingest")", "null"},
      {R"(1)", "null"},
      {R"(null)", "null"},
      {R"([{"type":"Ingest"}])", "null"},
      {R"({"x":{"type":"Ingest"}})", "null"},
      {R"({"x":[{"type":"Ingest"}],"type":"SqlQuery"})", "", NodeType::SqlQuery},
      {R"({"type":"Ingest","type":1})", "null"},
      {R"({"type":{"a":1},"type":"PimraPlot"})", "", NodeType::PimraPlot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto nodes = parse_dag(dag_bytes({{1, c.json}}));
    if (c.unknown_type.empty()) {
      ASSERT_TRUE(nodes.has_value()) << nodes.error().display();
      EXPECT_EQ(nodes->at(0).node_type, c.parsed);
      // The "type" member kept in params must spell the parsed enum's name, so the kept text and
      // the node type cannot disagree.
      EXPECT_EQ(node_type_name(c.parsed), nodes->at(0).params["type"].get<std::string>());
    } else {
      ASSERT_FALSE(nodes.has_value());
      EXPECT_EQ(nodes.error().kind(), DagError::Kind::UnknownNodeType);
      // text() holds only the offending type; display() adds the "Unknown node type: " prefix, as
      // the test above checks.
      EXPECT_EQ(nodes.error().text(), c.unknown_type);
    }
  }
}

// Only the members that nodes read are kept; the rest of the text is checked and dropped.
TEST(DagJson, ParamsKeepOnlyTheMembersNodesRead) {
  struct Case {
    std::string name;
    std::string json;
    std::string kept;  // the expected params, as JSON
  };
  // Cases cover names that differ only in case ("Type"), kept names nested below the top level,
  // repeated keys, escaped key names that decode to kept names, numbers beyond double range in a
  // dropped member, and JSON white space around the value. Arrays and objects in kept members come
  // back empty.
  const std::vector<Case> cases{
      {"every kept member",
       R"({"type":"PimraPlot","dataset_path":"/d.csv","query":"q","column":"c","format":"png",)"
       R"("width":640,"height":480})",
       R"({"type":"PimraPlot","dataset_path":"/d.csv","query":"q","column":"c","format":"png",)"
       R"("width":640,"height":480})"},
      {"other members dropped",
       R"({"Type":"SqlQuery","type":"Ingest","x":1,"dataset":"y","path":{"query":"q"},"n":null})",
       R"({"type":"Ingest"})"},
      {"kept names below the top level are not members",
       R"({"x":{"type":"PimraPlot","width":1},"type":"Ingest","y":[{"query":"q"}]})",
       R"({"type":"Ingest"})"},
      {"arrays and objects kept empty",
       R"({"type":"Ingest","query":[1,[2],{"a":3}],"column":{"b":[4]},"format":[],"width":{}})",
       R"({"type":"Ingest","query":[],"column":{},"format":[],"width":{}})"},
      {"scalars kept as read",
       R"({"type":"Ingest","width":-1,"height":1.5,"format":null,"column":true,)"
       R"("query":"\u00e9\n"})",
       R"({"type":"Ingest","width":-1,"height":1.5,"format":null,"column":true,"query":"é\n"})"},
      {"repeated keys: the last wins",
       R"({"type":"SqlQuery","query":"a","type":"Ingest","query":"b"})",
       R"({"type":"Ingest","query":"b"})"},
      {"repeated keys of other kinds",
       R"({"type":"Ingest","width":[1],"width":2,"height":3,"height":{"a":1}})",
       R"({"type":"Ingest","width":2,"height":{}})"},
      {"escaped keys", R"({"typ\u0065":"Ingest","\u0071uery":"q","x\"":1})",
       R"({"type":"Ingest","query":"q"})"},
      {"numbers at the edge of a double",
       R"({"type":"Ingest","x":1e-400,"width":123456789012345678901234,"height":4.9e-324})",
       R"({"type":"Ingest","width":123456789012345678901234,"height":4.9e-324})"},
      {"white space around", " \r\n\t{ \"type\" : \"Ingest\" ,\n \"a\" : [ ] }\n ",
       R"({"type":"Ingest"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = parse_ok(dag_bytes({{1, c.json}}));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].params, nlohmann::json::parse(c.kept));
    // nlohmann's operator== treats 2 and 2.0 as equal, so the dumped texts are compared as well; a
    // big integer such as 123456789012345678901234 must also keep the form it was written in.
    EXPECT_EQ(nodes[0].params.dump(), nlohmann::json::parse(c.kept).dump());  // number kinds too
  }
}

//! A JSON array of `count` empty objects.
std::string empty_objects(std::size_t count) {
  std::string text = "[";
  // The reserve is exact. For count 2 the text is "[{},{}]": one bracket, two characters for the
  // first object, three for each later one, and the closing bracket, which gives 3 * 2 + 1 = 7.
  text.reserve(3 * count + 1);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

TEST(DagJson, MillionsOfValuesInAMemberAreCheckedButNotKept) {
  // Two million objects take about six megabytes, and this text appears twice in the node: once in
  // the dropped member "x" and once in the kept "query".
  const std::string many = empty_objects(2'000'000);
  const std::string head = R"({"type":"Ingest","dataset_path":"/d.csv","x":)";
  const auto nodes = parse_ok(dag_bytes({{1, head + many + R"(,"query":)" + many + "}"}}));
  ASSERT_EQ(nodes.size(), 1u);
  const auto kept =
      nlohmann::json::parse(R"({"type":"Ingest","dataset_path":"/d.csv","query":[]})");
  // EXPECT_TRUE with == is used instead of EXPECT_EQ, so a failure prints only the first 200
  // characters of the dump and not the whole value.
  EXPECT_TRUE(nodes[0].params == kept) << nodes[0].params.dump().substr(0, 200);

  // A fault after millions of values is found and placed.
  std::string broken = head + many;
  // The final ']' becomes '}', closing the long array with the wrong bracket. That '}' is the last
  // character of broken, so the reader's column, counted from 1, equals broken.size().
  broken.back() = '}';
  // The extra "}" closes the object, which leaves the wrong bracket as the only fault in the text.
  const auto error = parse_error(dag_bytes({{1, broken + "}"}}));
  EXPECT_EQ(error.text(), "Invalid JSON payload: parse error at line 1, column " +
                              std::to_string(broken.size()) +
                              ": syntax error while parsing array - unexpected '}'; expected ']'");
}

// The top-level members that survive into params, repeated here for the reference model in
// tree_outcome.
const std::array<std::string_view, 7> kKeptNames{"type",   "dataset_path", "query", "column",
                                                "format", "width",        "height"};

//! What the hub made of a node's text when it read the whole tree: the reader's fault, the text
//! of an unknown "type", or the members nodes read, arrays and objects emptied.
std::string tree_outcome(const std::string& text) {
  nlohmann::json tree;
  try {
    // The reference model reads the whole text into a tree with nlohmann and then applies the
    // hub's type and kept-member rules to that tree.
    tree = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    const std::string_view what = error.what();
    // what() starts with a bracketed library tag that ends in "] "; skipping past it leaves the
    // message the hub sends. The base exception class also catches the number-overflow errors,
    // which are not parse errors.
    return "fault: " + std::string(what.substr(what.find("] ") + 2));
  }
  const auto type = tree.is_object() ? tree.find("type") : tree.end();
  // A non-object, a missing "type" or a non-string "type" all give "type: null", which matches the
  // TypeRules cases.
  if (!tree.is_object() || type == tree.end() || !type->is_string()) return "type: null";
  const auto& name = type->get_ref<const std::string&>();
  if (name != "Ingest" && name != "SqlQuery" && name != "TavrenCrunch" && name != "PimraPlot") {
    return "type: " + name;
  }
  auto kept = nlohmann::json::object();
  // Because the tree was already built, a repeated key shows up once here with its last value,
  // which matches the "last wins" cases.
  for (const auto& [key, value] : tree.items()) {
    if (std::ranges::find(kKeptNames, key) == kKeptNames.end()) continue;
    // Arrays and objects become empty containers and scalars are copied unchanged, the same
    // reduction parse_dag applies to kept members.
    kept[key] = value.is_array() ? nlohmann::json::array()
                : value.is_object() ? nlohmann::json::object()
                                    : value;
  }
  return "params: " + kept.dump();
}

std::string parsed_outcome(const std::string& text) {
  const auto nodes = parse_dag(dag_bytes({{1, text}}));
  // Results are put in the same three forms as tree_outcome ("params: ", "fault: ", "type: "), so
  // the two outcomes can be compared as plain strings.
  if (nodes) return "params: " + nodes->at(0).params.dump();
  switch (nodes.error().kind()) {
    case DagError::Kind::JsonPayload:
      return "fault: " + nodes.error().text().substr(std::string("Invalid JSON payload: ").size());
    case DagError::Kind::UnknownNodeType:
      return "type: " + nodes.error().text();
    // A wire fault has no form in tree_outcome; its display text starts with the GVariant prefix,
    // so it shows up as a difference.
    case DagError::Kind::GVariantDecode:
      break;
  }
  return nodes.error().display();
}

// Texts a few edits away from valid ones, against the whole tree the hub used to build: the same
// faults, word for word, and the same kept members. Valid texts take the hub's quick check, the
// others the library's reader, so this holds the two together.
TEST(DagJson, EditedTextsReadAsTheWholeTreeDid) {
  // The seeds hold escapes, a surrogate pair, a non-object top level, a repeated "type", an
  // escaped key name, nested kept names and surrounding white space. Each edit is likely to hit a
  // different rule of the reader.
  const std::vector<std::string> seeds{
      R"({"type":"Ingest","dataset_path":"/d.csv","x":[1,-2.5e3,true,false,null,)"
      R"({"a":"\u00e9\"\\\/\b\f\n\r\t"}],"width":640})",
      R"({"type":"PimraPlot","format":"png","height":480,"width":0,)"
      R"("column":"c\u0041\ud83d\ude00 é","query":[{}],"y":{"type":1}})",
      R"([{"type":"Ingest"},0,-0,1E+2,0.5e-3,"s",[],{}])",
      R"({"type":"SqlQuery","query":"SELECT 1","type":"TavrenCrunch",)"
      R"("column":{"a":[1,{"b":null}]}})",
      " \t{\"typ\\u0065\" : \"Ingest\" ,\n\"format\" : \"x\"}\r\n",
  };
  // The pieces are fragments that push near-valid text into specific faults: structural
  // characters, escape starts, a control byte, multibyte UTF-8, lone surrogate escapes, numbers
  // beyond double range, and the kept key names.
  const std::vector<std::string> pieces{
      "{", "}", "[", "]", "\"", ",", ":", "\\", "\\u", "0", "1", "-", ".", "e", "E", "+",
      " ", "\n", "\t", "\x01", "true", "nul", "x", "é", "\xF0\x9F\x98\x80", "\\ud83d", "\\ude00",
      "\\u0074", "1e400", "1e-400", "123456789012345678901", "\"type\"", "\"query\"", "{}", "[]"};
  // A fixed seed makes every run produce the same edited texts, so a reported difference repeats
  // on the next run.
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  int compared = 0;
  int differing = 0;
  // The loop stops after five differences, which keeps the failure output readable.
  for (int round = 0; round < 20'000 && differing < 5; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // The position may equal text.size(). Then erase removes nothing and replace appends the
      // piece, because both clamp the count to what is left of the string.
      const std::size_t at = pick(text.size() + 1);
      const std::string& piece = pieces[pick(pieces.size())];
      switch (pick(3)) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.replace(at, 1, piece);
          break;
      }
    }
    // The wire decoder refuses a text that is not UTF-8, before any JSON is read.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) continue;
    ++compared;
    const std::string expected = tree_outcome(text);
    const std::string parsed = parsed_outcome(text);
    if (parsed != expected) {
      ++differing;
      ADD_FAILURE() << "text: " << text << "\nparsed: " << parsed << "\ntree:   " << expected;
    }
  }
  // At least half of the 20,000 rounds must reach both readers, so the UTF-8 filter cannot quietly
  // skip most of the texts.
  EXPECT_GT(compared, 10'000);
}

TEST(DagJson, EmptyTypeLeavesNothingAfterThePrefix) {
  // An empty string is still a string, so the error names an empty type rather than null, and
  // nothing follows the prefix.
  const auto error = parse_error(dag_bytes({{1, R"({"type":""})"}}));
  EXPECT_EQ(error.kind(), DagError::Kind::UnknownNodeType);
  EXPECT_EQ(error.display(), "Unknown node type: ");
}

TEST(DagJson, ExactlyOneValueWithJsonWhiteSpaceAround) {
  // Only space, tab, CR and LF count as JSON white space; any of them may appear on either side of
  // the single value.
  for (const std::string& text : {ingest() + " \t\r\n", " \t\r\n" + ingest()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ok(dag_bytes({{1, text}})).size(), 1u);
  }
  // Refused inputs include trailing text, a second value, a trailing comma, form feed, vertical
  // tab, no-break space, a byte order mark, comments, empty or blank text, and a trailing comma
  // inside the object.
  for (const std::string& text :
       {ingest() + " x", ingest() + ingest(), ingest() + ",", ingest() + "\f", "\v" + ingest(),
        "\xC2\xA0" + ingest(), "\xEF\xBB\xBF" + ingest(), "/**/" + ingest(), ingest() + "//",
        std::string(), std::string(" "), std::string(R"({"type":"Ingest",})")}) {
    SCOPED_TRACE(text);
    const auto error = parse_error(dag_bytes({{1, text}}));
    EXPECT_EQ(error.kind(), DagError::Kind::JsonPayload);
    EXPECT_TRUE(error.text().starts_with("Invalid JSON payload: ")) << error.text();
    // display() wraps text() in a further prefix, so the reader's message appears after both
    // prefixes.
    EXPECT_TRUE(error.display().starts_with("JSON payload parsing failed: Invalid JSON payload: "));
  }
}

// The texts of the JSON reader as the hub has always sent them, with the library's tag stripped.
TEST(DagJson, FaultTextsAreTheReaders) {
  struct Case {
    std::string json;
    std::string text;  // after "Invalid JSON payload: "
  };
  const std::string ingest_text = ingest();
  // 128 opening brackets, one more than the 127 levels allowed, closed again so that depth is the
  // only fault.
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Columns count from 1 at the offending character. ingest() is 17 characters long, so the second
  // '{' of ingest()+ingest() is column 18. In the too-deep case the prefix takes 17 columns and
  // the object is level 1, so the 127th '[' is the level too many, at column 17 + 127 = 144.
  const std::vector<Case> cases{
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
           "input; expected '[', '{', or a literal"},
      {" ", "parse error at line 1, column 2: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal"},
      {ingest_text + " x",
       "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
       "last read: '\"Ingest\"} x'; expected end of input"},
      {ingest_text + ingest_text,
       "parse error at line 1, column 18: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {ingest_text + "null",
       "parse error at line 1, column 21: syntax error while parsing value - unexpected null "
       "literal; expected end of input"},
      {R"({"type":"Ingest",})",
       "parse error at line 1, column 18: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {R"({"type":Ingest})",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last "
       "read: '\"type\":I'"},
      {R"({"type":"Ingest")",
       "parse error at line 1, column 17: syntax error while parsing object - unexpected end of "
       "input; expected '}'"},
      {R"({"type":"Ingest","a":[1,2})",
       "parse error at line 1, column 26: syntax error while parsing array - unexpected '}'; "
       "expected ']'"},
      {R"({"a" 1})",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'"},
      {R"({1:2})",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected number "
       "literal; expected string literal"},
      {"\xEF\xBB\xBF" + ingest_text,
       "parse error at line 1, column 1: a byte order mark is not JSON white space"},
      {"/**/" + ingest_text,
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: '/'"},
      {ingest_text + "\f",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last "
       "read: '\"Ingest\"}<U+000C>'; expected end of input"},
      {R"({"a":1e999})", "number overflow parsing '1e999'"},
      {R"({"a":-1e999})", "number overflow parsing '-1e999'"},
      {R"({"a":01})",
       "parse error at line 1, column 7: syntax error while parsing object - unexpected number "
       "literal; expected '}'"},
      {R"({"a":-})",
       "parse error at line 1, column 7: syntax error while parsing value - invalid number; "
       "expected digit after '-'; last read: '-}'"},
      {R"({"a":tru})",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last "
       "read: '\"a\":tru}'"},
      {R"({"a":"\x"})",
       "parse error at line 1, column 8: syntax error while parsing value - invalid string: "
       "forbidden character after backslash; last read: '\"\\x'"},
      {R"({"a":"\u12"})",
       "parse error at line 1, column 11: syntax error while parsing value - invalid string: '\\u' "
       "must be followed by 4 hex digits; last read: '\"\\u12\"'"},
      {R"({"a":"\ud800"})",
       "parse error at line 1, column 13: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {R"({"a":"\uDC00"})",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: "
       "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\uDC00'"},
      {"{\"a\":\"\x01\"}",
       "parse error at line 1, column 7: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>'"},
      {"{\"a\":\"x\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: "
       "'\"x<U+000A>'"},
      {"{\n  \"type\": Ingest\n}",
       "parse error at line 2, column 11: syntax error while parsing value - invalid literal; last "
       "read: '\"type\": I'"},
      // A fault inside a member that no node reads.
      {R"({"type":"Ingest","x":[{},{},{]})",
       "parse error at line 1, column 30: syntax error while parsing object key - unexpected ']'; "
       "expected string literal"},
      // Nesting is judged before syntax: the level too many is named, not an earlier fault.
      {R"({"type": x, "d": )" + too_deep + "}",
       "parse error at line 1, column 144: arrays and objects nest deeper than 127 levels"},
      {"{\"d\":\n" + std::string(130, '['),
       "parse error at line 2, column 127: arrays and objects nest deeper than 127 levels"},
  };
  // Every fault, whether it lies in a kept member or a dropped one, is reported as JsonPayload
  // with the reader's message after "Invalid JSON payload: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto error = parse_error(dag_bytes({{1, c.json}}));
    EXPECT_EQ(error.kind(), DagError::Kind::JsonPayload);
    EXPECT_EQ(error.text(), "Invalid JSON payload: " + c.text);
  }
}

TEST(DagJson, TheReaderNamesLineAndColumn) {
  const auto error = parse_error(dag_bytes({{1, "{\n  \"type\": Ingest\n}"}}));
  EXPECT_EQ(error.kind(), DagError::Kind::JsonPayload);
  EXPECT_NE(error.text().find("line 2, column"), std::string::npos) << error.text();
  // The library's bracketed tag is stripped before the text leaves the hub.
  EXPECT_EQ(error.text().find("[json.exception"), std::string::npos) << error.text();
}

std::string nested_in_ingest(std::size_t arrays) {
  // With n arrays inside the object the depth is n + 1, so 126 arrays reach exactly 127 levels and
  // 127 arrays reach 128.
  return R"({"type":"Ingest","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(DagJson, NestingStopsAt127Levels) {
  const auto nodes = parse_ok(dag_bytes({{1, nested_in_ingest(126)}}));
  ASSERT_EQ(nodes.size(), 1u);

  const auto error = parse_error(dag_bytes({{1, nested_in_ingest(127)}}));
  EXPECT_EQ(error.kind(), DagError::Kind::JsonPayload);
  EXPECT_NE(error.text().find("127"), std::string::npos) << error.text();

  std::string objects = "{}";
  // The loop wraps "{}" 126 times, giving 127 object levels, which is still accepted; one
  // enclosing '[' makes 128 levels, which is refused.
  for (int level = 1; level < 127; ++level) objects = R"({"type":"Ingest","a":)" + objects + "}";
  EXPECT_EQ(parse_ok(dag_bytes({{1, objects}})).size(), 1u);
  EXPECT_EQ(parse_error(dag_bytes({{1, "[" + objects + "]"}})).kind(), DagError::Kind::JsonPayload);

  // Deep enough to exhaust the stack of a recursive reader.
  EXPECT_EQ(parse_error(dag_bytes({{1, std::string(1'000'000, '[')}})).kind(),
            DagError::Kind::JsonPayload);
  // Brackets inside strings are text, not nesting.
  const std::string in_string = R"({"type":"Ingest","s":")" + std::string(300, '[') + R"(\"{"})";
  // The escaped quote keeps the string open, so the 300 brackets and the brace are characters of
  // the string and add no nesting.
  EXPECT_EQ(parse_ok(dag_bytes({{1, in_string}})).size(), 1u);
}

TEST(DagJson, FirstFailingNodeWins) {
  struct Case {
    Nodes nodes;
    std::string display;
  };
  // Nodes are checked in array order and the first failure of any kind is returned. Node 1's
  // unknown type wins over node 3's broken text, and node 2's JSON fault wins over node 3's
  // unknown type.
  const std::vector<Case> cases{
      {{{1, R"({"type":"A"})"}, {2, ingest()}, {3, "{"}}, "Unknown node type: A"},
      {{{1, ingest()}, {2, R"({"type":"B"})"}, {3, R"({"type":"C"})"}}, "Unknown node type: B"},
      {{{1, ingest()}, {2, "{"}, {3, R"({"type":"C"})"}}, "JSON payload parsing failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_TRUE(parse_error(dag_bytes(c.nodes)).display().starts_with(c.display));
  }
}

TEST(DagEdges, ListsFollowEdgeOrderWithRepeats) {
  struct Expected {
    std::uint32_t id;
    Ids inputs;
    Ids outputs;
  };
  struct Case {
    std::string name;
    Nodes nodes;
    Edges edges;
    std::vector<Expected> expected;  // one per node, in array order
  };
  // A node's inputs are the sources of edges ending at its id, and its outputs are the targets of
  // edges starting there, in edge order and with repeats. For node 2, the edges (7,2), (1,2),
  // (2,9), (7,2), (2,8) give inputs 7, 1, 7 and outputs 9, 8. Ids without a node still appear,
  // edges touching no node are ignored, and nodes sharing an id get the same lists.
  const std::vector<Case> cases{
      {"repeated edge",
       {{1, ingest()}, {2, ingest()}},
       {{1, 2}, {1, 2}},
       {{1, {}, {2, 2}}, {2, {1, 1}, {}}}},
      {"self-edge", {{3, ingest()}}, {{3, 3}}, {{3, {3}, {3}}}},
      {"edge order",
       {{2, ingest()}},
       {{7, 2}, {1, 2}, {2, 9}, {7, 2}, {2, 8}},
       {{2, {7, 1, 7}, {9, 8}}}},
      {"cycle", {{1, ingest()}, {2, ingest()}}, {{1, 2}, {2, 1}}, {{1, {2}, {2}}, {2, {1}, {1}}}},
      {"dangling only",
       {{1, ingest()}, {2, ingest()}},
       {{8, 9}, {9, 8}},
       {{1, {}, {}}, {2, {}, {}}}},
      {"duplicate ids",
       {{5, ingest()}, {4, ingest()}, {5, ingest()}},
       {{4, 5}},
       {{5, {4}, {}}, {4, {}, {5}}, {5, {4}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = parse_ok(dag_bytes(c.nodes, c.edges));
    ASSERT_EQ(nodes.size(), c.expected.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].node_id, c.expected[i].id);
      EXPECT_EQ(nodes[i].inputs, c.expected[i].inputs);
      EXPECT_EQ(nodes[i].outputs, c.expected[i].outputs);
    }
  }
}

TEST(DagEdges, RepeatedIdsCannotMultiplyTheListsWithoutBound) {
  // 5000 nodes with one id and 5000 self-edges would copy 50 million ids into the lists.
  const Nodes nodes(5000, {1, "{}"});
  const Edges edges(5000, {1, 1});
  // The whole value is refused as a wire fault whose text mentions the repeat; no partial node
  // list comes back.
  const auto error = parse_error(dag_bytes(nodes, edges));
  EXPECT_EQ(error.kind(), DagError::Kind::GVariantDecode);
  EXPECT_NE(error.text().find("repeat"), std::string::npos) << error.text();
}

//! `bytes` with `patch` written at `at`.
Bytes patched(Bytes bytes, std::size_t at, std::vector<std::uint8_t> patch) {
  // The patch overwrites bytes in place and never grows the copy, so at + patch.size() must stay
  // within bytes.
  std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

TEST(DagWire, MalformedValuesAreRefusedWithTheirFault) {
  // {1, "{ }"} and an edge: node 0-7, its end offset at 8, padding 9-11, the edge 12-19, the
  // outer framing offset at 20.
  const Bytes padded = dag_bytes({{1, "{ }"}}, {{1, 2}});
  ASSERT_EQ(padded.size(), 21u);
  // Two nodes "{}": node 0 is 0-6, padding at 7, node 1 is 8-14, their end offsets at 15 and 16,
  // padding 17-19, the outer framing offset at 20.
  const Bytes two = dag_bytes({{1, "{}"}, {2, "{}"}});
  ASSERT_EQ(two.size(), 21u);
  // Past 255 bytes the framing offsets take two bytes: node 0 is 0-306, padding at 307.
  const Bytes wide = dag_bytes({{1, std::string(300, ' ') + "{}"}, {2, "{}"}});
  // A valid value with one extra byte after it, so the trailing data makes the edge array's length
  // wrong.
  Bytes appended = dag_bytes({{1, "{}"}});
  appended.push_back(0x00);

  struct Case {
    std::string name;
    Bytes bytes;
    std::string fault;  // part of the description
  };
  // Each case breaks one rule of the serialised form. The outer offset 0x15 is 21, one past the
  // end of the 21-byte value, and 0x0D is 13, inside the edge at 12-19. In "two", writing 0x10 at
  // 15 ends node 0 at 16, past where the offsets begin.
  const std::vector<Case> cases{
      {"empty array", {}, "empty"},
      {"string without zero byte",
       {0x01, 0, 0, 0, 0x7B, 0x7D, 0x06, 0x00, 0x07},
       "node 0 (counted from 0): its JSON text has no terminating zero byte"},
      {"zero byte inside string", patched(padded, 5, {0x00}), "zero byte before its end"},
      {"invalid UTF-8", patched(padded, 5, {0xFF}), "not valid UTF-8"},
      {"UTF-16 surrogate", patched(dag_bytes({{1, "{\"\xE2\x82\xAC\"}"}}), 6, {0xED, 0xA0, 0x80}),
       "not valid UTF-8"},
      {"appended byte", appended, "not a whole number of 8-byte edges"},
      {"D-Bus marshalling", dbus_marshalled({{1, "{}"}}), ""},
      {"non-zero padding after node array", patched(padded, 10, {0x01}), "padding byte 10"},
      {"non-zero padding between nodes", patched(two, 7, {0x01}), "padding byte 7"},
      {"non-zero padding, two-byte offsets", patched(wide, 307, {0x01}), "padding byte 307"},
      {"node offset out of range, two-byte offsets", patched(wide, wide.size() - 2, {0xFF, 0xFF}),
       "node array would end at byte 65535"},
      {"outer offset past the end", patched(padded, 20, {0x15}), "node array"},
      {"outer offset inside the edge array", patched(padded, 20, {0x0D}), "edge array"},
      {"node offset out of range", patched(padded, 8, {0x30}), "node array"},
      {"node end past the offsets", patched(two, 15, {0x10}),
       "node 0 (counted from 0) would end at byte 16"},
      {"node end before its start", patched(two, 15, {0x0E}),
       "node 1 (counted from 0) would end at byte 15, before"},
      {"lone non-zero byte", {0x01}, "node array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = parse_error(c.bytes);
    EXPECT_EQ(error.kind(), DagError::Kind::GVariantDecode);
    EXPECT_TRUE(error.display().starts_with(
        "GVariant deserialization failed: Failed to deserialize GVariantDag: "))
        << error.display();
    // An empty fault fragment matches any text, since find("") returns 0, so the D-Bus case checks
    // only the kind and the prefixes.
    EXPECT_NE(error.text().find(c.fault), std::string::npos) << error.text();
  }
}

}  // namespace
}  // namespace velkor::hub
