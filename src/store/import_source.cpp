#include "store/import_source.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "typing/inference.h"

#include "store/record.h"
#include "util/interrupt.h"

namespace torvel::store {

namespace {

// Digits of the decimal text of v.
std::size_t digits(std::size_t v) {
  std::size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// Whether a value is stored without nesting, so that the source can convert it itself.
bool flat(const model::Value& v) {
  switch (v.kind()) {
    case model::ValueKind::Int:
    case model::ValueKind::Float:
    case model::ValueKind::Bool:
    case model::ValueKind::Str:
      return true;
    default:
      return false;
  }
}

}  // namespace

ImportSource::ImportSource(const model::ImportGraph& g)
    : g_(g), directed_(g.edge_count(), 1), labels_(g.label_sets.size()), keys_(g.keys.size()) {
  // Node names are distinct (a node named again is the same node), and so are the generated
  // edge names "e<id>". Named edges may repeat a name, and a node may be named like a
  // generated edge: either way the names are interned.
  names_distinct_ = true;
  for (const model::ImportGraph::EdgeRun& run : g.edge_runs) names_distinct_ = names_distinct_ && run.generated;
  if (g.edge_count() == 0) return;
  for (std::size_t i = 0; names_distinct_ && i < g.node_count(); ++i) {
    const std::string_view name = g.node_name(i);
    if (name.size() < 2 || name[0] != 'e') continue;
    names_distinct_ = !std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
}

std::size_t ImportSource::name_bytes() const {
  std::size_t bytes = g_.node_text.size() + g_.edge_text.size();
  for (std::size_t r = 0; r < g_.edge_runs.size(); ++r) {
    if (!g_.edge_runs[r].generated) continue;
    const std::size_t end = r + 1 < g_.edge_runs.size() ? g_.edge_runs[r + 1].first : g_.edge_count();
    for (std::size_t e = g_.edge_runs[r].first; e < end; ++e) bytes += 1 + digits(e);
  }
  return bytes;
}

std::expected<void, util::IoError> ImportSource::element(std::string_view name, std::uint32_t label_set,
                                                         std::span<const model::ImportGraph::Cell> cells,
                                                         ElementSink& out) {
  for (const model::ImportGraph::Cell& c : cells) {
    if (flat(c.value)) continue;
    // Nested values (from JSON cells) go the way of values; rare enough not to matter.
    model::PropertyMap props;
    props.reserve(cells.size());
    for (const model::ImportGraph::Cell& d : cells) props.insert_or_assign(g_.keys[d.key], d.value);
    return out.from_values(name, g_.label_sets[label_set], props);
  }
  // The texts go in as from_values takes them: the name, the labels, then per property (in
  // ascending key order, as the cells are) its key and its text. A text interned once keeps
  // its id, so the ids of labels and keys are remembered.
  if (auto r = out.set_name(name); !r) return r;
  auto& labels = labels_[label_set];
  if (labels) {
    for (std::uint32_t id : *labels) out.add_label_id(id);
  } else {
    std::vector<std::string_view> names;
    g_.label_sets[label_set].append_to(names);
    for (std::string_view l : names) {
      if (auto r = out.add_label(l); !r) return r;
    }
    labels.emplace(out.label_ids().begin(), out.label_ids().end());
  }
  for (const model::ImportGraph::Cell& c : cells) {
    auto& key = keys_[c.key];
    if (!key) {
      auto id = out.intern(g_.keys[c.key]);
      if (!id) return std::unexpected(std::move(id.error()));
      key = *id;
    }
    PropValue value;
    switch (c.value.kind()) {
      case model::ValueKind::Int:
        value = PropValue::integer(c.value.as_int());
        break;
      case model::ValueKind::Float:
        value = PropValue::floating(c.value.as_float());
        break;
      case model::ValueKind::Bool:
        value = PropValue::boolean(c.value.as_bool());
        break;
      default: {
        auto id = out.intern(c.value.as_str());
        if (!id) return std::unexpected(std::move(id.error()));
        value = PropValue::string(*id);
        break;
      }
    }
    out.props().push_back(PropField{*key, std::move(value)});
  }
  return {};
}

std::expected<void, util::IoError> ImportSource::node(std::size_t i, ElementSink& out) {
  return element(g_.node_name(i), g_.node_labels[i], g_.node_cells_of(i), out);
}

std::expected<void, util::IoError> ImportSource::edge(std::size_t e, ElementSink& out) {
  run_ = g_.run_of(e, run_);
  const model::ImportGraph::EdgeRun& run = g_.edge_runs[run_];
  return element(g_.edge_name(e, run, scratch_), run.label_set, g_.edge_cells_of(e), out);
}

std::expected<void, util::IoError> StoreSource::element(std::string_view name, const model::LabelSet& labels,
                                                        const model::PropertyMap& props, ElementSink& out) {
  for (const auto& [key, value] : props) {
    if (!value.is_null()) return out.from_values(name, labels, props);
  }
  // What from_values interns, in its order: the name, then the labels (a text interned once
  // keeps its id).
  if (auto r = out.set_name(name); !r) return r;
  if (last_labels_ != nullptr && (last_labels_ == &labels || *last_labels_ == labels)) {
    for (std::uint32_t id : last_ids_) out.add_label_id(id);
    return {};
  }
  names_.clear();
  labels.append_to(names_);
  for (std::string_view l : names_) {
    if (auto r = out.add_label(l); !r) return r;
  }
  last_ids_.assign(out.label_ids().begin(), out.label_ids().end());
  last_labels_ = &labels;
  return {};
}

std::expected<void, util::IoError> StoreSource::node(std::size_t i, ElementSink& out) {
  return element(g_.node_names()[i], g_.node_labels()[i], g_.node_props()[i], out);
}

std::expected<void, util::IoError> StoreSource::edge(std::size_t e, ElementSink& out) {
  return element(g_.edge_names()[e], g_.edge_labels()[e], g_.edge_props()[e], out);
}

namespace {

// Picks the elements of one kind (nodes or edges) the inference must read. `group(i)` is the
// group of element i (equal label lists give equal groups), `cells(i)` its properties.
template <class Group, class Cells>
std::vector<std::uint32_t> elements_to_read(std::size_t count, std::size_t keys, Group&& group, Cells&& cells) {
  // Pass one: per group, whether every property keeps one flat kind.
  constexpr std::uint8_t kUnseen = 0xFF, kMixed = 0xFE;
  std::vector<std::uint8_t> kind;  // per (group, key)
  std::vector<char> whole;         // per group: read every member
  auto grow = [&](std::size_t gid) {
    if (whole.size() <= gid) {
      whole.resize(gid + 1, 0);
      kind.resize((gid + 1) * keys, kUnseen);
    }
  };
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < count; ++i) {
    poll();
    const std::size_t gid = group(i);
    grow(gid);
    if (whole[gid]) continue;
    for (const model::ImportGraph::Cell& c : cells(i)) {
      if (!flat(c.value)) {
        whole[gid] = 1;
        break;
      }
      std::uint8_t& k = kind[gid * keys + c.key];
      const auto now = static_cast<std::uint8_t>(c.value.kind());
      if (k == kUnseen) k = now;
      if (k != now) k = kMixed;
      if (k == kMixed) {
        whole[gid] = 1;
        break;
      }
    }
  }
  // Pass two: every member of a group read whole, else the first element of each distinct
  // (group, property names).
  std::vector<std::uint32_t> out;
  std::set<std::vector<std::uint32_t>> seen;
  std::vector<std::uint32_t> shape, last;
  for (std::size_t i = 0; i < count; ++i) {
    poll();
    const std::size_t gid = group(i);
    if (whole[gid]) {
      out.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    shape.clear();
    shape.push_back(static_cast<std::uint32_t>(gid));
    for (const model::ImportGraph::Cell& c : cells(i)) shape.push_back(c.key);
    if (shape == last) continue;
    last = shape;
    if (seen.insert(shape).second) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

}  // namespace

ImportView::ImportView(const model::ImportGraph& g) : g_(g) {
  // Groups of label sets by their sorted label lists.
  std::map<typing::LabelList, std::uint32_t> lists;
  std::vector<std::uint32_t> set_group(g.label_sets.size());
  for (std::size_t s = 0; s < g.label_sets.size(); ++s) {
    set_group[s] = lists.try_emplace(typing::sorted_label_strings(g.label_sets[s]),
                                     static_cast<std::uint32_t>(lists.size())).first->second;
  }
  nodes_ = elements_to_read(
      g.node_count(), g.keys.size(), [&](std::size_t n) { return set_group[g.node_labels[n]]; },
      [&](std::size_t n) { return g.node_cells_of(n); });
  // An edge's group: its label list and its endpoints' (every edge is directed).
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> edge_groups;
  std::array<std::uint32_t, 3> last_key{};
  std::uint32_t last_group = 0;
  bool any = false;
  std::size_t run = 0;
  auto edge_group = [&](std::size_t e) -> std::size_t {
    run = g.run_of(e, run);
    const std::array<std::uint32_t, 3> key{set_group[g.edge_runs[run].label_set], set_group[g.node_labels[g.src[e]]],
                                           set_group[g.node_labels[g.tgt[e]]]};
    if (any && key == last_key) return last_group;
    last_group = edge_groups.try_emplace(key, static_cast<std::uint32_t>(edge_groups.size())).first->second;
    last_key = key;
    any = true;
    return last_group;
  };
  edges_ = elements_to_read(g.edge_count(), g.keys.size(), edge_group, [&](std::size_t e) { return g.edge_cells_of(e); });
}

const model::PropertyMap& ImportView::props(std::span<const model::ImportGraph::Cell> cells) const {
  if (cells.empty()) return empty_;
  // No cell holds a Null: the map is what the written file will hold.
  scratch_.clear();
  for (const model::ImportGraph::Cell& c : cells) scratch_.insert_or_assign(g_.keys[c.key], c.value);
  return scratch_;
}

}  // namespace torvel::store
