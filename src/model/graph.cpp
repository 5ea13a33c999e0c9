#include "model/graph.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/text_file.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"
#include "util/error.h"

namespace torvel::model {

std::string GraphError::text() const {
  return (kind == Kind::Io ? "I/O error: " : "parse error: ") + message;
}

void append_label_names(const LabelType& t, std::vector<std::string_view>& out) {
  // Walk the right spine iteratively: from_list builds right-nested conjunctions, so long label
  // lists never recurse deeply.
  const LabelType* cur = &t;
  while (cur->kind() == LabelType::Kind::And) {
    append_label_names(cur->left(), out);
    cur = &cur->right();
  }
  if (cur->kind() == LabelType::Kind::Label) out.push_back(cur->name());
}

std::vector<std::string> label_strings(const LabelType& t) {
  std::vector<std::string_view> views;
  append_label_names(t, views);
  return {views.begin(), views.end()};
}

// The nine lists of a graph, and the name lookup when its maker already built it.
struct GraphLists {
  std::vector<std::string> node_names;
  std::vector<LabelType> node_labels;
  std::vector<PropertyMap> node_props;
  std::vector<std::string> edge_names;
  std::vector<LabelType> edge_labels;
  std::vector<PropertyMap> edge_props;
  std::vector<NodeId> src;
  std::vector<NodeId> tgt;
  std::vector<bool> directed;
  TextMap<NodeId> node_ids;
  bool node_ids_built = false;
};

LabelType label_type_from_names(std::span<const std::string> names) {
  return names.empty() ? LabelType::star() : LabelType::from_list(names);
}

// Assembles a MemoryGraphStore from its nine lists: checks them, then derives the label indexes
// and the adjacency lists. Shared by from_raw and the JSON import.
class GraphBuilder {
 public:
  static std::expected<MemoryGraphStore, GraphError> assemble(GraphLists&& l) {
    MemoryGraphStore g;
    g.node_names_ = std::move(l.node_names);
    g.node_labels_ = std::move(l.node_labels);
    g.node_props_ = std::move(l.node_props);
    g.edge_names_ = std::move(l.edge_names);
    g.edge_labels_ = std::move(l.edge_labels);
    g.edge_props_ = std::move(l.edge_props);
    g.src_ = std::move(l.src);
    g.tgt_ = std::move(l.tgt);
    g.directed_ = std::move(l.directed);
    if (auto ok = check_lists(g); !ok) return std::unexpected(std::move(ok.error()));
    if (l.node_ids_built) {
      g.node_ids_ = std::move(l.node_ids);
    } else {
      build_node_ids(g);
    }
    build_indexes(g);
    return g;
  }

 private:
  static std::expected<void, GraphError> check_lists(const MemoryGraphStore& g) {
    const std::size_t n = g.node_names_.size(), m = g.edge_names_.size();
    if (g.node_labels_.size() != n || g.node_props_.size() != n) {
      return std::unexpected(GraphError::parse("node lists differ in length"));
    }
    if (g.edge_labels_.size() != m || g.edge_props_.size() != m || g.src_.size() != m ||
        g.tgt_.size() != m || g.directed_.size() != m) {
      return std::unexpected(GraphError::parse("edge lists differ in length"));
    }
    constexpr std::size_t kMaxIds = std::numeric_limits<std::uint32_t>::max();
    if (n > kMaxIds) return std::unexpected(GraphError::parse("too many nodes"));
    if (m > kMaxIds) return std::unexpected(GraphError::parse("too many edges"));
    for (std::size_t k = 0; k < m; ++k) {
      if (g.src_[k] >= n || g.tgt_[k] >= n) {
        return std::unexpected(GraphError::parse("edge " + std::to_string(k) +
                                                 " has an endpoint that is not a node number"));
      }
    }
    return {};
  }

  static void build_node_ids(MemoryGraphStore& g) {
    g.node_ids_.clear();
    g.node_ids_.reserve(g.node_names_.size());
    for (std::size_t i = 0; i < g.node_names_.size(); ++i) {
      g.node_ids_.insert_or_assign(g.node_names_[i], static_cast<NodeId>(i));
    }
  }

  // REQUIRES: check_lists passed.
  static void build_indexes(MemoryGraphStore& g) {
    IndexFiller nodes(g.node_label_index_);
    for (std::size_t i = 0; i < g.node_labels_.size(); ++i) {
      nodes.add(g.node_labels_[i], static_cast<std::uint32_t>(i));
    }
    IndexFiller directed(g.directed_edge_label_index_);
    IndexFiller undirected(g.undirected_edge_label_index_);
    for (std::size_t k = 0; k < g.edge_labels_.size(); ++k) {
      (g.directed_[k] ? directed : undirected).add(g.edge_labels_[k], static_cast<std::uint32_t>(k));
    }
    build_adjacency(g);
  }

  // Appends element numbers under each of their label names, once per element. Consecutive
  // elements mostly share labels, so the last list found is remembered.
  class IndexFiller {
   public:
    explicit IndexFiller(LabelIndex& index) : index_(index) {}

    void add(const LabelType& labels, std::uint32_t element) {
      names_.clear();
      append_label_names(labels, names_);
      for (std::size_t i = 0; i < names_.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = names_[j] == names_[i];
        if (!seen) list_for(names_[i]).push_back(element);
      }
    }

   private:
    std::vector<std::uint32_t>& list_for(std::string_view name) {
      if (last_list_ != nullptr && last_name_ == name) return *last_list_;
      auto it = index_.find(name);
      if (it == index_.end()) it = index_.try_emplace(std::string(name)).first;
      // An insertion may move every list: the remembered one is taken afresh each time.
      last_list_ = &it->second;
      last_name_ = it->first;
      return *last_list_;
    }

    LabelIndex& index_;
    std::vector<std::string_view> names_;          // scratch: one element's names
    std::vector<std::uint32_t>* last_list_ = nullptr;
    std::string_view last_name_;                   // key of last_list_
  };

  static void build_adjacency(MemoryGraphStore& g) {
    const std::size_t n = g.node_names_.size(), m = g.src_.size();
    // Counting sort by node: edges are visited in ascending order, so every list comes out
    // ascending without a sort, and the whole structure costs three flat allocations per kind.
    std::vector<std::uint64_t> out_off(n + 1, 0), in_off(n + 1, 0), und_off(n + 1, 0);
    for (std::size_t k = 0; k < m; ++k) {
      if (g.directed_[k]) {
        ++out_off[g.src_[k] + 1];
        ++in_off[g.tgt_[k] + 1];
      } else {
        ++und_off[g.src_[k] + 1];
        ++und_off[g.tgt_[k] + 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      out_off[i + 1] += out_off[i];
      in_off[i + 1] += in_off[i];
      und_off[i + 1] += und_off[i];
    }
    std::vector<EdgeId> out_items(out_off[n]), in_items(in_off[n]), und_items(und_off[n]);
    std::vector<std::uint64_t> out_pos(out_off.begin(), out_off.end() - 1);
    std::vector<std::uint64_t> in_pos(in_off.begin(), in_off.end() - 1);
    std::vector<std::uint64_t> und_pos(und_off.begin(), und_off.end() - 1);
    for (std::size_t k = 0; k < m; ++k) {
      const auto e = static_cast<EdgeId>(k);
      if (g.directed_[k]) {
        out_items[out_pos[g.src_[k]]++] = e;
        in_items[in_pos[g.tgt_[k]]++] = e;
      } else {
        // Source first, then target: a self-loop lands twice in its node's list.
        und_items[und_pos[g.src_[k]]++] = e;
        und_items[und_pos[g.tgt_[k]]++] = e;
      }
    }
    g.out_edges_ = EdgeLists(std::move(out_off), std::move(out_items));
    g.in_edges_ = EdgeLists(std::move(in_off), std::move(in_items));
    g.undirected_edges_ = EdgeLists(std::move(und_off), std::move(und_items));
  }
};

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_raw(
    std::vector<std::string> node_names, std::vector<LabelType> node_labels,
    std::vector<PropertyMap> node_props, std::vector<std::string> edge_names,
    std::vector<LabelType> edge_labels, std::vector<PropertyMap> edge_props,
    std::vector<NodeId> src, std::vector<NodeId> tgt, std::vector<bool> directed) {
  GraphLists l;
  l.node_names = std::move(node_names);
  l.node_labels = std::move(node_labels);
  l.node_props = std::move(node_props);
  l.edge_names = std::move(edge_names);
  l.edge_labels = std::move(edge_labels);
  l.edge_props = std::move(edge_props);
  l.src = std::move(src);
  l.tgt = std::move(tgt);
  l.directed = std::move(directed);
  return GraphBuilder::assemble(std::move(l));
}

// ---- JSON graph document --------------------------------------------------------------------

namespace {

constexpr unsigned kJsonFlags = rapidjson::kParseIterativeFlag |
                                    rapidjson::kParseFullPrecisionFlag |
                                    rapidjson::kParseValidateEncodingFlag;

// Element members the importer reads. A member given twice is refused: which of the two was
// meant cannot be told.
enum class Member : std::uint8_t { Other, Id, Labels, Props, Endpoints, Directionality };
constexpr std::string_view kMemberNames[] = {"", "id", "labels", "props", "endpoints",
                                             "directionality"};

// What the innermost open container is.
enum class Frame : std::uint8_t {
  Top,        // the document object
  Nodes,      // the "nodes" array
  Edges,      // the "edges" array
  Element,    // one node or edge object
  Labels,     // an element's "labels" array
  Endpoints,  // an edge's "endpoints" array
  Props,      // an element's "props" object
  List,       // an array inside a property value
  Record,     // an object inside a property value
  Skip,       // anything not read
};

// Where an element's error stands relative to endpoint resolution: an edge whose endpoints are
// resolved after the whole document (the edges came before the nodes) reports an unknown
// endpoint before a fault in its "directionality".
enum class EdgeFault : std::uint8_t { None, BeforeEndpoints, AfterEndpoints };

// Streams the document once and builds the store's lists directly. Every semantic fault is
// recorded, not raised, so that the reader still checks the whole text: a syntax error anywhere
// outranks them, and the faults then rank in the order of the document checks (nodes array,
// edges array, first faulty node, first faulty edge).
class GraphDocHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, GraphDocHandler> {
 public:
  explicit GraphDocHandler(GraphLists& g) : g_(g) {}

  // The first fault in check order, or nothing. Resolves deferred endpoints.
  std::optional<std::string> finish(GraphLists& g);
  const std::optional<std::string>& abort_message() const { return abort_; }

  // ---- SAX events ----
  bool Null() { return scalar(Value()); }
  bool Bool(bool b) { return scalar(Value(b)); }
  bool Int(int i) { return scalar(Value(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return scalar(Value(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return scalar(Value(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Value(static_cast<std::int64_t>(u)));
    }
    return scalar(Value(static_cast<double>(u)));
  }
  bool Double(double d) {
    // The reader can round a long mantissa with a large exponent up to infinity.
    if (!std::isfinite(d)) return fail("Number too big to be stored in double");
    return scalar(Value(d));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return string_value(std::string_view(s, len));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) { return key(std::string_view(s, len)); }
  bool StartObject() { return open(/*is_object=*/true); }
  bool StartArray() { return open(/*is_object=*/false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class TopKey : std::uint8_t { Other, Nodes, Edges };

  // Members gathered for the element being read.
  struct Element {
    bool is_edge = false;
    std::uint8_t seen = 0;          // bit per Member
    Member duplicate = Member::Other;
    bool has_id = false;
    std::string id;
    bool labels_array = false;
    bool labels_all_strings = true;
    std::vector<std::string> labels;  // reused between elements
    std::size_t label_count = 0;       // valid prefix of labels
    bool endpoints_array = false;
    std::size_t endpoint_count = 0;
    bool endpoints_strings = true;     // the first two elements are strings
    std::string endpoint[2];
    bool has_direction = false;
    std::string direction;
  };

  // A property value under construction (a List or Record frame), with the key it goes under.
  struct Building {
    Value value;
    std::string key;  // pending member name of a Record
  };

  bool fail(std::string msg) {
    abort_ = std::move(msg);
    return false;
  }

  Frame top() const { return frames_.back(); }

  bool open(bool is_object) {
    if (frames_.size() >= kMaxDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (!root_seen_) {
      root_seen_ = true;
      root_is_object_ = is_object;
      frames_.push_back(is_object ? Frame::Top : Frame::Skip);
      return true;
    }
    switch (top()) {
      case Frame::Top:
        frames_.push_back(open_top_member(is_object));
        return true;
      case Frame::Nodes:
      case Frame::Edges: {
        const bool edges = top() == Frame::Edges;
        if (!wants_elements(edges)) {
          frames_.push_back(Frame::Skip);
        } else if (is_object) {
          start_element(edges);
          frames_.push_back(Frame::Element);
        } else {
          element_not_object(edges);
          frames_.push_back(Frame::Skip);
        }
        return true;
      }
      case Frame::Element:
        frames_.push_back(open_element_member(is_object));
        return true;
      case Frame::Labels:
        el_.labels_all_strings = false;
        frames_.push_back(Frame::Skip);
        return true;
      case Frame::Endpoints:
        if (el_.endpoint_count < 2) el_.endpoints_strings = false;
        ++el_.endpoint_count;
        frames_.push_back(Frame::Skip);
        return true;
      case Frame::Props:
      case Frame::List:
      case Frame::Record:
        building_.push_back(Building{is_object ? Value(ValueRecord{}) : Value(ValueList{}), {}});
        frames_.push_back(is_object ? Frame::Record : Frame::List);
        return true;
      case Frame::Skip:
        frames_.push_back(Frame::Skip);
        return true;
    }
    return true;
  }

  bool close() {
    const Frame f = top();
    frames_.pop_back();
    switch (f) {
      case Frame::Nodes:
        nodes_done_ = true;
        break;
      case Frame::Element:
        end_element();
        break;
      case Frame::List:
      case Frame::Record: {
        Building b = std::move(building_.back());
        building_.pop_back();
        put_value(std::move(b.value));
        break;
      }
      default:
        break;
    }
    return true;
  }

  Frame open_top_member(bool is_object) {
    switch (top_key_) {
      case TopKey::Nodes:
        if (is_object) return Frame::Skip;
        nodes_array_ = true;
        return Frame::Nodes;
      case TopKey::Edges:
        if (is_object) return Frame::Skip;
        edges_array_ = true;
        return Frame::Edges;
      case TopKey::Other:
        return Frame::Skip;
    }
    return Frame::Skip;
  }

  Frame open_element_member(bool is_object) {
    switch (member_) {
      case Member::Labels:
        if (is_object) return Frame::Skip;
        el_.labels_array = true;
        return Frame::Labels;
      case Member::Endpoints:
        if (is_object || !el_.is_edge) return Frame::Skip;
        el_.endpoints_array = true;
        return Frame::Endpoints;
      case Member::Props:
        if (!is_object) return Frame::Skip;
        return Frame::Props;
      default:
        return Frame::Skip;
    }
  }

  bool key(std::string_view k) {
    switch (top()) {
      case Frame::Top: {
        top_key_ = k == "nodes" ? TopKey::Nodes : k == "edges" ? TopKey::Edges : TopKey::Other;
        if (top_key_ != TopKey::Other) {
          bool& seen = top_key_ == TopKey::Nodes ? nodes_key_seen_ : edges_key_seen_;
          if (seen && !top_fault_) top_fault_ = "duplicate field `" + std::string(k) + "`";
          seen = true;
        }
        return true;
      }
      case Frame::Element: {
        member_ = Member::Other;
        for (std::size_t i = 1; i < std::size(kMemberNames); ++i) {
          if (k == kMemberNames[i]) member_ = static_cast<Member>(i);
        }
        if (member_ == Member::Endpoints || member_ == Member::Directionality) {
          if (!el_.is_edge) member_ = Member::Other;
        }
        if (member_ != Member::Other) {
          const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(member_));
          if ((el_.seen & bit) != 0 && el_.duplicate == Member::Other) el_.duplicate = member_;
          el_.seen |= bit;
        }
        return true;
      }
      case Frame::Props:
        prop_key_.assign(k);
        return true;
      case Frame::Record:
        building_.back().key.assign(k);
        return true;
      default:
        return true;
    }
  }

  bool string_value(std::string_view s) {
    if (!root_seen_) return scalar(Value());
    switch (top()) {
      case Frame::Element:
        if (el_.duplicate != Member::Other) return true;
        if (member_ == Member::Id) {
          el_.has_id = true;
          el_.id.assign(s);
        } else if (member_ == Member::Directionality) {
          el_.has_direction = true;
          el_.direction.assign(s);
        }
        return true;
      case Frame::Labels:
        if (el_.label_count == el_.labels.size()) el_.labels.emplace_back();
        el_.labels[el_.label_count++].assign(s);
        return true;
      case Frame::Endpoints:
        if (el_.endpoint_count < 2) el_.endpoint[el_.endpoint_count].assign(s);
        ++el_.endpoint_count;
        return true;
      case Frame::Props:
      case Frame::List:
      case Frame::Record:
        return put_value(Value(std::string(s)));
      default:
        return scalar(Value());
    }
  }

  // Any value but a string or a container.
  bool scalar(Value v) {
    if (!root_seen_) {
      root_seen_ = true;
      return true;
    }
    switch (top()) {
      case Frame::Nodes:
      case Frame::Edges: {
        const bool edges = top() == Frame::Edges;
        if (wants_elements(edges)) element_not_object(edges);
        return true;
      }
      case Frame::Labels:
        el_.labels_all_strings = false;
        return true;
      case Frame::Endpoints:
        if (el_.endpoint_count < 2) el_.endpoints_strings = false;
        ++el_.endpoint_count;
        return true;
      case Frame::Props:
      case Frame::List:
      case Frame::Record:
        return put_value(std::move(v));
      default:
        return true;
    }
  }

  bool put_value(Value v) {
    switch (top()) {
      case Frame::Props:
        // Duplicate property names: the last one wins, as in any JSON object read as a map.
        el_props_.insert_or_assign(prop_key_, std::move(v));
        return true;
      case Frame::List:
        std::get<ValueList>(building_.back().value.v).push_back(std::move(v));
        return true;
      case Frame::Record: {
        Building& b = building_.back();
        std::get<ValueRecord>(b.value.v).insert_or_assign(std::move(b.key), std::move(v));
        b.key.clear();
        return true;
      }
      default:
        util::unreachable("property value outside a property container");
    }
  }

  // Whether elements of this kind still matter: after the first fault of a kind, and after any
  // node fault for edges, nothing built from them can be used.
  bool wants_elements(bool edges) const {
    if (node_fault_) return false;
    return !edges || edge_fault_ == EdgeFault::None;
  }

  void start_element(bool edges) {
    el_.is_edge = edges;
    el_.seen = 0;
    el_.duplicate = Member::Other;
    el_.has_id = false;
    el_.labels_array = false;
    el_.labels_all_strings = true;
    el_.label_count = 0;
    el_.endpoints_array = false;
    el_.endpoint_count = 0;
    el_.endpoints_strings = true;
    el_.has_direction = false;
    el_props_.clear();
    // Elements of one document mostly carry the same properties: sizing the map like the last
    // one of its kind saves a rehash per element.
    el_props_.reserve(edges ? last_edge_props_ : last_node_props_);
    member_ = Member::Other;
  }

  void element_not_object(bool edges) {
    if (edges) {
      record_edge_fault(EdgeFault::BeforeEndpoints, "edge missing 'id'");
    } else {
      node_fault_ = "node missing 'id'";
    }
  }

  void record_edge_fault(EdgeFault kind, std::string msg) {
    edge_fault_ = kind;
    edge_fault_msg_ = std::move(msg);
  }

  // The label and membership checks every element shares; nullopt when they pass.
  std::optional<std::string> check_common(std::string_view what) const {
    if (el_.duplicate != Member::Other) {
      return "duplicate field `" + std::string(kMemberNames[static_cast<int>(el_.duplicate)]) +
             "`";
    }
    if (!el_.has_id) return std::string(what) + " missing 'id'";
    if (!el_.labels_array) return std::string(what) + " " + el_.id + " missing 'labels'";
    if (!el_.labels_all_strings) {
      return std::string(what) + " " + el_.id + " has a label that is not a string";
    }
    return std::nullopt;
  }

  // The element's label type; each name kept once, in first-occurrence order.
  LabelType element_labels() {
    std::size_t unique = 0;
    for (std::size_t i = 0; i < el_.label_count; ++i) {
      bool seen = false;
      for (std::size_t j = 0; j < unique && !seen; ++j) seen = el_.labels[j] == el_.labels[i];
      if (!seen) {
        if (unique != i) std::swap(el_.labels[unique], el_.labels[i]);
        ++unique;
      }
    }
    return label_type_from_names(std::span<const std::string>(el_.labels.data(), unique));
  }

  void end_element() {
    if (!el_.is_edge) {
      if (auto fault = check_common("node")) {
        node_fault_ = std::move(*fault);
        return;
      }
      const auto n = static_cast<NodeId>(g_.node_names.size());
      g_.node_ids.insert_or_assign(el_.id, n);
      g_.node_names.push_back(std::move(el_.id));
      g_.node_labels.push_back(element_labels());
      last_node_props_ = el_props_.size();
      g_.node_props.push_back(std::move(el_props_));
      el_props_ = PropertyMap();
      return;
    }
    if (auto fault = check_common("edge")) {
      record_edge_fault(EdgeFault::BeforeEndpoints, std::move(*fault));
      return;
    }
    if (!el_.endpoints_array) {
      record_edge_fault(EdgeFault::BeforeEndpoints, "edge " + el_.id + " missing 'endpoints'");
      return;
    }
    if (el_.endpoint_count < 2 || !el_.endpoints_strings) {
      record_edge_fault(EdgeFault::BeforeEndpoints,
                        "edge " + el_.id + " needs two node ids in 'endpoints'");
      return;
    }
    // Nodes complete: resolve now. Otherwise keep the names until the document has been read.
    NodeId ends[2] = {0, 0};
    if (nodes_done_) {
      for (int i = 0; i < 2; ++i) {
        auto it = g_.node_ids.find(el_.endpoint[i]);
        if (it == g_.node_ids.end()) {
          record_edge_fault(EdgeFault::BeforeEndpoints, unknown_endpoint(el_.id, el_.endpoint[i]));
          return;
        }
        ends[i] = it->second;
      }
    }
    bool directed;
    if (!el_.has_direction) {
      fault_after_endpoints("edge " + el_.id + " missing 'directionality'");
      return;
    }
    if (el_.direction == "->") {
      directed = true;
    } else if (el_.direction == "~~") {
      directed = false;
    } else {
      fault_after_endpoints("unknown directionality '" + el_.direction + "'");
      return;
    }
    if (!nodes_done_) {
      deferred_src_.push_back(el_.endpoint[0]);
      deferred_tgt_.push_back(el_.endpoint[1]);
    }
    g_.src.push_back(ends[0]);
    g_.tgt.push_back(ends[1]);
    g_.directed.push_back(directed);
    g_.edge_names.push_back(std::move(el_.id));
    g_.edge_labels.push_back(element_labels());
    last_edge_props_ = el_props_.size();
    g_.edge_props.push_back(std::move(el_props_));
    el_props_ = PropertyMap();
  }

  void fault_after_endpoints(std::string msg) {
    record_edge_fault(nodes_done_ ? EdgeFault::BeforeEndpoints : EdgeFault::AfterEndpoints,
                      std::move(msg));
    if (!nodes_done_) {
      fault_edge_id_ = el_.id;
      fault_endpoint_[0] = el_.endpoint[0];
      fault_endpoint_[1] = el_.endpoint[1];
    }
  }

  static std::string unknown_endpoint(std::string_view edge, std::string_view node) {
    return "edge " + std::string(edge) + " endpoint '" + std::string(node) + "' is not a node id";
  }

  static constexpr std::size_t kMaxDepth = 128;

  GraphLists& g_;
  std::vector<Frame> frames_;
  bool root_seen_ = false;
  bool root_is_object_ = false;
  TopKey top_key_ = TopKey::Other;
  bool nodes_key_seen_ = false, edges_key_seen_ = false;
  bool nodes_array_ = false, edges_array_ = false;
  bool nodes_done_ = false;  // the nodes array has closed: node_ids is final
  std::optional<std::string> abort_;      // why the handler stopped the reader
  std::optional<std::string> top_fault_;  // a repeated "nodes" or "edges"
  std::optional<std::string> node_fault_;

  EdgeFault edge_fault_ = EdgeFault::None;
  std::string edge_fault_msg_;
  std::string fault_edge_id_;         // AfterEndpoints: the faulty edge, to check its endpoints
  std::string fault_endpoint_[2];

  // Endpoint names of edges read before the nodes were complete, one per accepted edge.
  std::vector<std::string> deferred_src_, deferred_tgt_;

  Element el_;
  Member member_ = Member::Other;
  PropertyMap el_props_;
  std::size_t last_node_props_ = 0, last_edge_props_ = 0;  // sizes of the last maps built
  std::string prop_key_;
  std::vector<Building> building_;
};

std::optional<std::string> GraphDocHandler::finish(GraphLists& g) {
  if (top_fault_) return top_fault_;
  if (!root_is_object_ || !nodes_array_) return "missing 'nodes' array";
  if (!edges_array_) return "missing 'edges' array";
  if (node_fault_) return node_fault_;
  if (!deferred_src_.empty() || edge_fault_ == EdgeFault::AfterEndpoints) {
    auto resolve = [&](std::string_view edge, const std::string& name,
                       NodeId& out) -> std::optional<std::string> {
      auto it = g.node_ids.find(name);
      if (it == g.node_ids.end()) return unknown_endpoint(edge, name);
      out = it->second;
      return std::nullopt;
    };
    for (std::size_t k = 0; k < deferred_src_.size(); ++k) {
      if (auto f = resolve(g.edge_names[k], deferred_src_[k], g.src[k])) return f;
      if (auto f = resolve(g.edge_names[k], deferred_tgt_[k], g.tgt[k])) return f;
    }
    if (edge_fault_ == EdgeFault::AfterEndpoints) {
      NodeId ignored;
      if (auto f = resolve(fault_edge_id_, fault_endpoint_[0], ignored)) return f;
      if (auto f = resolve(fault_edge_id_, fault_endpoint_[1], ignored)) return f;
    }
  }
  if (edge_fault_ != EdgeFault::None) return edge_fault_msg_;
  return std::nullopt;
}

// Occurrences of a member name written as a key ("name" then optional blanks and a colon).
std::size_t count_keys(std::string_view text, std::string_view quoted_name) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), quoted_name.data(),
                                    quoted_name.size())) {
    p = static_cast<const char*>(hit) + quoted_name.size();
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
    if (q < end && *q == ':') ++count;
  }
  return count;
}

// Presizes the per-element lists from a quick count of "labels" and "endpoints" keys, so that
// they never move while growing. Only a hint: an over-count merely reserves more, and the
// smallest possible element bounds it (a node object takes at least 21 bytes, an edge 62), so a
// hostile document cannot make it reserve more than a small multiple of its own size.
void reserve_for(std::string_view text, GraphLists& g) {
  const std::size_t edges = std::min(count_keys(text, "\"endpoints\""), text.size() / 62);
  const std::size_t labels = count_keys(text, "\"labels\"");
  const std::size_t nodes = std::min(labels > edges ? labels - edges : 0, text.size() / 21);
  g.node_names.reserve(nodes);
  g.node_labels.reserve(nodes);
  g.node_props.reserve(nodes);
  g.node_ids.reserve(nodes);
  g.edge_names.reserve(edges);
  g.edge_labels.reserve(edges);
  g.edge_props.reserve(edges);
  g.src.reserve(edges);
  g.tgt.reserve(edges);
  g.directed.reserve(edges);
}

std::expected<MemoryGraphStore, GraphError> import_graph_document(std::string_view text) {
  GraphLists g;
  reserve_for(text, g);
  GraphDocHandler handler(g);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const rapidjson::ParseResult r = reader.Parse<kJsonFlags>(stream, handler);
  if (!r) {
    std::string msg = handler.abort_message() ? *handler.abort_message()
                                              : json_reader_message(r.Code());
    return std::unexpected(GraphError::parse(with_position(std::move(msg), text, r.Offset())));
  }
  // The reader takes a NUL byte for the end of the input: text after one is still trailing text.
  if (stream.Tell() != text.size()) {
    return std::unexpected(GraphError::parse(
        with_position(json_reader_message(rapidjson::kParseErrorDocumentRootNotSingular), text,
                      stream.Tell())));
  }
  if (auto fault = handler.finish(g)) return std::unexpected(GraphError::parse(std::move(*fault)));
  g.node_ids_built = true;
  return GraphBuilder::assemble(std::move(g));
}

}  // namespace

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_json_str(std::string_view text) {
  return import_graph_document(text);
}

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(GraphError::io(std::move(text.error().message)));
  return import_graph_document(*text);
}

}  // namespace torvel::model
