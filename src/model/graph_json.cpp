// The JSON graph document import: one streaming pass of RapidJSON's SAX reader that writes the
// store's lists, the node name lookup and the label indexes as the elements go by; only the
// adjacency lists are left to GraphBuilder.
#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/graph.h"
#include "model/graph_build.h"
#include "model/import_report.h"
#include "model/text_file.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"
#include "util/error.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/utf8.h"

namespace torvel::model {

namespace {

// Numbers arrive as their text and util::convert_json_number converts them: RapidJSON 1.1's
// own conversion turns some literals beyond the double range into unrelated finite values.
constexpr unsigned kJsonFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

// Element members the importer reads. A member given twice is refused: which of the two was
// meant cannot be told.
enum class Member : std::uint8_t { Other, Id, Labels, Props, Endpoints, Directionality };
constexpr std::string_view kMemberNames[] = {"", "id", "labels", "props", "endpoints",
                                             "directionality"};

Member member_of(std::string_view k) {
  switch (k.size()) {
    case 2: return k == "id" ? Member::Id : Member::Other;
    case 5: return k == "props" ? Member::Props : Member::Other;
    case 6: return k == "labels" ? Member::Labels : Member::Other;
    case 9: return k == "endpoints" ? Member::Endpoints : Member::Other;
    case 14: return k == "directionality" ? Member::Directionality : Member::Other;
    default: return Member::Other;
  }
}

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

// The element lists of one label index while it is built: label names interned to list
// numbers, so that an element adds itself to its lists without looking up a name.
class IndexLists {
 public:
  std::uint32_t list_of(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(lists_.size());
    ids_.emplace(std::string(name), id);
    names_.emplace_back(name);
    lists_.emplace_back();
    return id;
  }
  void add(std::uint32_t list, std::uint32_t element) { lists_[list].push_back(element); }
  // By list number, which is first-seen order.
  const std::vector<std::string>& names() const { return names_; }

  void move_into(LabelIndex& index) {
    index.reserve(lists_.size());
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      index.emplace(std::move(names_[i]), std::move(lists_[i]));
    }
  }

 private:
  TextMap<std::uint32_t> ids_;
  std::vector<std::string> names_;                 // by list number
  std::vector<std::vector<std::uint32_t>> lists_;  // by list number
};

// Node name to node number while the document is read, for endpoint resolution: open
// addressing over one flat array of (hash tag, node number) pairs, verified against the node
// names. Edges hit it at random, millions of times; the array and the names it points into
// are compact and backed by huge pages, where the store's own node_ids table (string keys,
// 40-byte slots) spreads each lookup over twice the pages. Of several nodes with one name the
// last one is found.
class NodeLookup {
 public:
  explicit NodeLookup(const std::vector<std::string>& names) : names_(names) {}

  static std::size_t hash(std::string_view name) { return TextHash{}(name); }

  void reserve(std::size_t nodes) {
    std::size_t cap = 16;
    while (cap < 2 * nodes) cap *= 2;
    if (cap > slots_.size()) rebuild(cap);
  }

  void prefetch(std::size_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }

  // REQUIRES: names_[n] is the name.
  void insert(std::size_t h, NodeId n) {
    if (2 * (size_ + 1) > slots_.size()) rebuild(std::max<std::size_t>(16, 2 * slots_.size()));
    const std::string& name = names_[n];
    for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
      const std::uint64_t e = slots_[p];
      if (e == kEmpty) {
        slots_[p] = entry(h, n);
        ++size_;
        return;
      }
      if (tag(e) == tag_of(h) && names_[number(e)] == name) {
        slots_[p] = entry(h, n);
        return;
      }
    }
  }

  std::optional<NodeId> find(std::string_view name, std::size_t h) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t p = h & mask_;; p = (p + 1) & mask_) {
      const std::uint64_t e = slots_[p];
      if (e == kEmpty) return std::nullopt;
      if (tag(e) == tag_of(h) && names_[number(e)] == name) return number(e);
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
  static std::uint64_t entry(std::size_t h, NodeId n) {
    return (static_cast<std::uint64_t>(tag_of(h)) << 32) | n;
  }
  static std::uint32_t tag(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
  static NodeId number(std::uint64_t e) { return static_cast<NodeId>(e); }

  void rebuild(std::size_t cap) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_ = {};
    util::reserve_huge(slots_, cap);
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    for (std::uint64_t e : old) {
      if (e == kEmpty) continue;
      const std::size_t h = hash(names_[number(e)]);
      std::size_t p = h & mask_;
      while (slots_[p] != kEmpty) p = (p + 1) & mask_;
      slots_[p] = entry(h, number(e));
    }
  }

  const std::vector<std::string>& names_;
  std::vector<std::uint64_t> slots_;  // kEmpty or an entry; size a power of two
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// The distinct property names of a document, in first-seen order. Elements mostly carry the
// names of the one before, in the same order: a name equal to the one at its place in the last
// element is known without a lookup.
class KeyNames {
 public:
  void start_element() { at_ = 0; }
  void note(std::string_view key) {
    if (at_ < recent_.size() && recent_[at_] == key) {
      ++at_;
      return;
    }
    if (at_ == recent_.size()) recent_.emplace_back();
    recent_[at_++].assign(key);
    if (seen_.try_emplace(std::string(key), true).second) order_.emplace_back(key);
  }
  std::vector<std::string> take() && { return std::move(order_); }

 private:
  std::vector<std::string> recent_;  // the last element's names, in its order
  std::size_t at_ = 0;               // names of the current element so far
  TextMap<bool> seen_;
  std::vector<std::string> order_;
};

// The distinct labels of the last element of one kind and what was derived from them:
// consecutive elements mostly carry the same labels, and then reuse both.
struct LabelCache {
  std::vector<std::string> names;  // distinct, in first-occurrence order
  LabelSet set;                    // of the names
  // Per index the element goes to (nodes: 0; edges: 0 directed, 1 undirected): its list
  // numbers for these names, once computed.
  std::vector<std::uint32_t> lists[2];
  bool lists_known[2] = {false, false};
};

// Streams the document once and builds the store's lists directly. Each element is appended to
// its lists when its object opens and filled in place. Every semantic fault is recorded, not
// raised, so that the reader still checks the whole text: a syntax error anywhere outranks
// them, and the faults then rank in the order of the document checks (nodes array, edges
// array, first faulty node, first faulty edge). After a fault no further element of that kind
// is appended, and the lists are dropped.
class GraphDocHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, GraphDocHandler> {
 public:
  // With `report`, repeated node ids and the document's names are noted there.
  GraphDocHandler(GraphLists& g, SourceReport* report) : g_(g), report_(report), lookup_(g.node_names) {
    lookup_.reserve(g.node_names.capacity());
  }

  // The first fault in check order, or nothing. Resolves deferred endpoints and hands over the
  // label indexes.
  std::optional<std::string> finish();
  const std::optional<std::string>& abort_message() const { return abort_; }
  // The reader was stopped by Ctrl-C (util/interrupt.h).
  bool interrupted() const { return interrupted_; }

  // ---- SAX events ----
  bool Null() { return scalar(Value()); }
  bool Bool(bool b) { return scalar(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const auto n = util::convert_json_number(std::string_view(s, len));
    if (!n) return fail(std::string(n.error()));
    switch (n->kind) {
      case util::JsonNumber::Kind::Int:
        return scalar(Value(n->i));
      case util::JsonNumber::Kind::Uint:
        return scalar(Value(static_cast<double>(n->u)));
      case util::JsonNumber::Kind::Float:
        return scalar(Value(n->f));
    }
    util::unreachable("JsonNumber kind");
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return valid_text(s, len) && string_value(std::string_view(s, len));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    return valid_text(s, len) && key(std::string_view(s, len));
  }
  bool StartObject() { return open(/*is_object=*/true); }
  bool StartArray() { return open(/*is_object=*/false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class TopKey : std::uint8_t { Other, Nodes, Edges };

  // What has been gathered of the element being read; its name and properties are written
  // straight into the lists.
  struct Element {
    bool is_edge = false;
    std::uint8_t seen = 0;  // bit per Member
    Member duplicate = Member::Other;
    bool has_id = false;
    bool labels_array = false;
    bool labels_all_strings = true;
    std::vector<std::string> labels;  // reused between elements
    std::size_t label_count = 0;      // valid prefix of labels
    bool endpoints_array = false;
    std::size_t endpoint_count = 0;
    bool endpoints_strings = true;    // the first two elements are strings
    std::string endpoint[2];
    std::size_t endpoint_hash[2] = {0, 0};
    bool has_direction = false;
    std::string direction;
  };

  // A property value under construction (a List or Record frame), with the key it goes under.
  struct Building {
    Value value;
    std::string key;  // pending member name of a Record
  };

  // The input bytes are checked as UTF-8, but an escape may still name a lone surrogate
  // ("\udc00"), which the reader decodes into bytes that are no UTF-8: a file holding them
  // could not be opened again.
  bool valid_text(const char* s, rapidjson::SizeType n) {
    // Nearly every text is plain ASCII, which is UTF-8 as it stands.
    unsigned char high = 0;
    for (rapidjson::SizeType i = 0; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
    if (high < 0x80) return true;
    if (util::validate_utf8(std::string_view(s, n))) return true;
    return fail(json_reader_message(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
  }

  bool fail(std::string msg) {
    abort_ = std::move(msg);
    return false;
  }

  // One poll per closing bracket. Ctrl-C stops the reader as a fault does, not by unwinding
  // through it.
  bool poll() {
    try {
      poll_();
    } catch (const util::Interrupted&) {
      interrupted_ = true;
      return false;
    }
    return true;
  }

  Frame top() const { return frames_.back(); }

  std::string& element_name() { return el_.is_edge ? g_.edge_names.back() : g_.node_names.back(); }
  PropertyMap& element_props() { return el_.is_edge ? g_.edge_props.back() : g_.node_props.back(); }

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
    if (!poll()) return false;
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
        if (is_object) return Frame::Skip;
        el_.endpoints_array = true;
        return Frame::Endpoints;
      case Member::Props:
        if (!is_object) return Frame::Skip;
        // Elements of one document mostly carry the same properties: sizing the map like the
        // last one of its kind allocates it once.
        element_props().reserve(last_props_size_[el_.is_edge ? 1 : 0]);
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
        member_ = member_of(k);
        if (!el_.is_edge && (member_ == Member::Endpoints || member_ == Member::Directionality)) {
          member_ = Member::Other;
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
          element_name().assign(s);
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
        if (el_.endpoint_count < 2) {
          el_.endpoint[el_.endpoint_count].assign(s);
          // Resolved when the edge ends; the lookup's cache misses overlap with reading the
          // rest of the edge.
          el_.endpoint_hash[el_.endpoint_count] = NodeLookup::hash(s);
          if (nodes_done_) lookup_.prefetch(el_.endpoint_hash[el_.endpoint_count]);
        }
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
        if (report_ != nullptr) keys_.note(prop_key_);
        // Duplicate property names: the last one wins, as in any JSON object read as a map.
        element_props().insert_or_assign(std::move(prop_key_), std::move(v));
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
    member_ = Member::Other;
    keys_.start_element();
    if (edges) {
      g_.edge_names.emplace_back();
      g_.edge_labels.emplace_back();
      g_.edge_props.emplace_back();
    } else {
      g_.node_names.emplace_back();
      g_.node_labels.emplace_back();
      g_.node_props.emplace_back();
    }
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
  std::optional<std::string> check_common(std::string_view what) {
    if (el_.duplicate != Member::Other) {
      return "duplicate field `" + std::string(kMemberNames[static_cast<int>(el_.duplicate)]) +
             "`";
    }
    if (!el_.has_id) return std::string(what) + " missing 'id'";
    if (!el_.labels_array) return std::string(what) + " " + element_name() + " missing 'labels'";
    if (!el_.labels_all_strings) {
      return std::string(what) + " " + element_name() + " has a label that is not a string";
    }
    return std::nullopt;
  }

  // Brings the cache up to the element's labels: each name once, in first-occurrence order.
  void take_labels(LabelCache& cache) {
    const std::size_t unique =
        unique_prefix(std::span<std::string>(el_.labels.data(), el_.label_count));
    if (unique == cache.names.size() &&
        std::equal(cache.names.begin(), cache.names.end(), el_.labels.begin())) {
      return;
    }
    cache.names.assign(el_.labels.begin(), el_.labels.begin() + static_cast<std::ptrdiff_t>(unique));
    cache.set = LabelSet::of(cache.names);
    cache.lists_known[0] = cache.lists_known[1] = false;
  }

  // Adds the element to the lists of its labels in one index.
  static void index_element(LabelCache& cache, int which, IndexLists& index,
                            std::uint32_t element) {
    if (!cache.lists_known[which]) {
      cache.lists[which].clear();
      for (const std::string& name : cache.names) cache.lists[which].push_back(index.list_of(name));
      cache.lists_known[which] = true;
    }
    for (std::uint32_t list : cache.lists[which]) index.add(list, element);
  }

  void end_element() {
    if (!el_.is_edge) {
      if (auto fault = check_common("node")) {
        node_fault_ = std::move(*fault);
        return;
      }
      const auto n = static_cast<NodeId>(g_.node_names.size() - 1);
      // A later node takes the id over: both stay, and edges attach to the later one.
      const bool repeated = !g_.node_ids.insert_or_assign(g_.node_names.back(), n).second;
      if (repeated && report_ != nullptr) report_->count(SourceReport::Loss::RepeatedNodeId, n);
      lookup_.insert(NodeLookup::hash(g_.node_names.back()), n);
      take_labels(node_labels_);
      g_.node_labels.back() = node_labels_.set;
      index_element(node_labels_, 0, node_index_, n);
      last_props_size_[0] = g_.node_props.back().size();
      return;
    }
    if (auto fault = check_common("edge")) {
      record_edge_fault(EdgeFault::BeforeEndpoints, std::move(*fault));
      return;
    }
    const std::string& name = g_.edge_names.back();
    if (!el_.endpoints_array) {
      record_edge_fault(EdgeFault::BeforeEndpoints, "edge " + name + " missing 'endpoints'");
      return;
    }
    if (el_.endpoint_count < 2 || !el_.endpoints_strings) {
      record_edge_fault(EdgeFault::BeforeEndpoints,
                        "edge " + name + " needs two node ids in 'endpoints'");
      return;
    }
    // Nodes complete: resolve now. Otherwise keep the names until the document has been read.
    NodeId ends[2] = {0, 0};
    if (nodes_done_) {
      for (int i = 0; i < 2; ++i) {
        const auto found = lookup_.find(el_.endpoint[i], el_.endpoint_hash[i]);
        if (!found) {
          record_edge_fault(EdgeFault::BeforeEndpoints, unknown_endpoint(name, el_.endpoint[i]));
          return;
        }
        ends[i] = *found;
      }
    }
    bool directed;
    if (!el_.has_direction) {
      fault_after_endpoints("edge " + name + " missing 'directionality'");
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
    const auto k = static_cast<EdgeId>(g_.edge_names.size() - 1);
    g_.src.push_back(ends[0]);
    g_.tgt.push_back(ends[1]);
    g_.directed.push_back(directed);
    take_labels(edge_labels_);
    g_.edge_labels.back() = edge_labels_.set;
    if (directed) {
      index_element(edge_labels_, 0, directed_index_, k);
    } else {
      index_element(edge_labels_, 1, undirected_index_, k);
    }
    last_props_size_[1] = g_.edge_props.back().size();
  }

  void fault_after_endpoints(std::string msg) {
    record_edge_fault(nodes_done_ ? EdgeFault::BeforeEndpoints : EdgeFault::AfterEndpoints,
                      std::move(msg));
    if (!nodes_done_) {
      fault_edge_id_ = g_.edge_names.back();
      fault_endpoint_[0] = el_.endpoint[0];
      fault_endpoint_[1] = el_.endpoint[1];
    }
  }

  static std::string unknown_endpoint(std::string_view edge, std::string_view node) {
    return "edge " + std::string(edge) + " endpoint '" + std::string(node) + "' is not a node id";
  }

  static constexpr std::size_t kMaxDepth = 128;

  GraphLists& g_;
  SourceReport* report_;
  KeyNames keys_;
  std::vector<Frame> frames_;
  bool root_seen_ = false;
  bool root_is_object_ = false;
  TopKey top_key_ = TopKey::Other;
  bool nodes_key_seen_ = false, edges_key_seen_ = false;
  bool nodes_array_ = false, edges_array_ = false;
  bool nodes_done_ = false;  // the nodes array has closed: the node lookup is final
  std::optional<std::string> abort_;      // why the handler stopped the reader
  std::optional<std::string> top_fault_;  // a repeated "nodes" or "edges"
  std::optional<std::string> node_fault_;

  EdgeFault edge_fault_ = EdgeFault::None;
  std::string edge_fault_msg_;
  std::string fault_edge_id_;  // AfterEndpoints: the faulty edge, to check its endpoints
  std::string fault_endpoint_[2];

  // Endpoint names of edges read before the nodes were complete, one per accepted edge.
  std::vector<std::string> deferred_src_, deferred_tgt_;

  Element el_;
  Member member_ = Member::Other;
  std::size_t last_props_size_[2] = {0, 0};  // nodes, edges: size of the last map built
  std::string prop_key_;
  std::vector<Building> building_;

  NodeLookup lookup_;
  util::InterruptPoll poll_;
  bool interrupted_ = false;
  LabelCache node_labels_, edge_labels_;
  IndexLists node_index_, directed_index_, undirected_index_;
};

std::optional<std::string> GraphDocHandler::finish() {
  if (top_fault_) return top_fault_;
  if (!root_is_object_ || !nodes_array_) return "missing 'nodes' array";
  if (!edges_array_) return "missing 'edges' array";
  if (node_fault_) return node_fault_;
  if (!deferred_src_.empty() || edge_fault_ == EdgeFault::AfterEndpoints) {
    auto resolve = [&](std::string_view edge, const std::string& name,
                       NodeId& out) -> std::optional<std::string> {
      const auto found = lookup_.find(name, NodeLookup::hash(name));
      if (!found) return unknown_endpoint(edge, name);
      out = *found;
      return std::nullopt;
    };
    for (std::size_t k = 0; k < deferred_src_.size(); ++k) {
      if (auto f = resolve(g_.edge_names[k], deferred_src_[k], g_.src[k])) return f;
      if (auto f = resolve(g_.edge_names[k], deferred_tgt_[k], g_.tgt[k])) return f;
    }
    if (edge_fault_ == EdgeFault::AfterEndpoints) {
      NodeId ignored;
      if (auto f = resolve(fault_edge_id_, fault_endpoint_[0], ignored)) return f;
      if (auto f = resolve(fault_edge_id_, fault_endpoint_[1], ignored)) return f;
    }
  }
  if (edge_fault_ != EdgeFault::None) return edge_fault_msg_;
  if (report_ != nullptr) {
    for (const IndexLists* index : {&node_index_, &directed_index_, &undirected_index_}) {
      for (const std::string& name : index->names()) {
        if (std::find(report_->labels.begin(), report_->labels.end(), name) == report_->labels.end()) {
          report_->labels.push_back(name);
        }
      }
    }
    report_->keys = std::move(keys_).take();
  }
  g_.node_ids_built = true;
  node_index_.move_into(g_.node_label_index);
  directed_index_.move_into(g_.directed_edge_label_index);
  undirected_index_.move_into(g_.undirected_edge_label_index);
  g_.label_indexes_built = true;
  return std::nullopt;
}

// ---- Presizing --------------------------------------------------------------------------------

struct KeyCounts {
  std::size_t labels = 0;     // "labels" keys: nodes and edges
  std::size_t endpoints = 0;  // "endpoints" keys: edges
};

// Whether text[i..] holds the quoted name followed by optional blanks and a colon.
bool key_at(std::string_view text, std::size_t i, std::string_view quoted) {
  if (text.compare(i, quoted.size(), quoted) != 0) return false;
  std::size_t j = i + quoted.size();
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
    ++j;
  }
  return j < text.size() && text[j] == ':';
}

void count_key_at(std::string_view text, std::size_t i, KeyCounts& c) {
  if (key_at(text, i, "\"labels\"")) {
    ++c.labels;
  } else if (key_at(text, i, "\"endpoints\"")) {
    ++c.endpoints;
  }
}

// Counts the "labels" and "endpoints" keys in one pass. A key cannot hide inside a string
// (its quotes would be escaped there), so the counts are exact for a well-formed document
// unless property objects use these names too.
KeyCounts count_element_keys(std::string_view text) {
  KeyCounts c;
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time: a candidate is a quote followed by 'l' with 's' five bytes
  // on ("labels") or by 'e' with 's' eight bytes on ("endpoints"), which few other places in
  // a graph document are.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i l = _mm_set1_epi8('l');
  const __m128i e = _mm_set1_epi8('e');
  const __m128i s = _mm_set1_epi8('s');
  auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
  for (; i + 16 + 9 <= n; i += 16) {
    const __m128i next = at(i + 1);
    const __m128i labels = _mm_and_si128(_mm_cmpeq_epi8(next, l), _mm_cmpeq_epi8(at(i + 6), s));
    const __m128i endpoints = _mm_and_si128(_mm_cmpeq_epi8(next, e), _mm_cmpeq_epi8(at(i + 9), s));
    const __m128i hit =
        _mm_and_si128(_mm_cmpeq_epi8(at(i), quote), _mm_or_si128(labels, endpoints));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      count_key_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)), c);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"') count_key_at(text, i, c);
  }
  return c;
}

// Presizes the per-element lists from the key counts, so that they never move while growing.
// Only a hint: an over-count reserves address space that is never touched, and the smallest
// possible element bounds it (a node object takes at least 21 bytes, an edge 62), so a hostile
// document cannot make it reserve more than a small multiple of its own size.
void reserve_for(std::string_view text, GraphLists& g) {
  const KeyCounts c = count_element_keys(text);
  const std::size_t edges = std::min(c.endpoints, text.size() / 62);
  const std::size_t nodes = std::min(c.labels > edges ? c.labels - edges : 0, text.size() / 21);
  util::reserve_huge(g.node_names, nodes);
  util::reserve_huge(g.node_labels, nodes);
  util::reserve_huge(g.node_props, nodes);
  try {
    g.node_ids.reserve(nodes);
  } catch (const std::bad_alloc&) {
    // Only a hint, as the lists' are: the table grows as the nodes come.
  }
  util::reserve_huge(g.edge_names, edges);
  util::reserve_huge(g.edge_labels, edges);
  util::reserve_huge(g.edge_props, edges);
  util::reserve_huge(g.src, edges);
  util::reserve_huge(g.tgt, edges);
  try {
    g.directed.reserve(edges);
  } catch (const std::bad_alloc&) {
  }
}

std::expected<MemoryGraphStore, GraphError> import_graph_document(std::string_view text, SourceReport* report) {
  text = without_bom(text);
  GraphLists g;
  reserve_for(text, g);
  GraphDocHandler handler(g, report);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const rapidjson::ParseResult r = reader.Parse<kJsonFlags>(stream, handler);
  if (handler.interrupted()) throw util::Interrupted();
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
  if (auto fault = handler.finish()) return std::unexpected(GraphError::parse(std::move(*fault)));
  return GraphBuilder::assemble(std::move(g));
}

}  // namespace

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_json_str(std::string_view text,
                                                                          SourceReport* report) {
  if (report != nullptr) report->by_element = true;
  return import_graph_document(text, report);
}

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_file(const std::string& path,
                                                                      SourceReport* report) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(GraphError::io(std::move(text.error().message)));
  if (report != nullptr) {
    report->source = path;
    report->by_element = true;
  }
  return import_graph_document(*text, report);
}

}  // namespace torvel::model
