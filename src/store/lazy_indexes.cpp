// The store's secondary indexes: the automatic build and the replay of declared indexes at
// open, CREATE INDEX, the synchronisation of the overlay node index, and the indexed node
// lookups that merge the stored postings with the overlay's changes.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/graph.h"
#include "pager/page.h"
#include "store/lazy.h"
#include "store/secondary_index_io.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace torvel::store {

using util::IoError;

namespace {

using Clock = std::chrono::steady_clock;

void trace_line(bool on, const char* label, Clock::time_point since, const std::string& suffix) {
  if (!on) return;
  const double secs = std::chrono::duration<double>(Clock::now() - since).count();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, 3);
  std::string line = label;
  line.append(buf, r.ptr);
  line += "s";
  line += suffix;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

IoError in_node(NodeId id, const IoError& e) {
  return IoError{e.kind, "reading node " + std::to_string(id) + ": " + e.message};
}

IoError truncated_record() { return IoError::invalid_data("record ends before its fields do"); }

// A node record's bytes and its head: u32 name id, u16 label count, the labels, u16 property
// count; the (u32 key, value) pairs follow. Fills `labels`, leaving `pos` at the first pair.
struct NodeHead {
  std::span<const std::uint8_t> bytes = {};
  std::size_t prop_count = 0;
};

std::expected<NodeHead, IoError> read_node_head(const pager::Page& page, RecordLoc loc,
                                                std::vector<std::uint32_t>& labels, std::size_t& pos) {
  auto cell = slot_cell(page, loc.page, loc.slot);
  if (!cell) return std::unexpected(std::move(cell.error()));
  const std::span<const std::uint8_t> b = *cell;
  if (!pager::fits(b.size(), 0, 6)) return std::unexpected(truncated_record());
  const std::size_t label_count = pager::get_u16(b, 4);
  pos = 6;
  if (!pager::fits(b.size(), pos, label_count * 4 + 2)) return std::unexpected(truncated_record());
  labels.resize(label_count);
  for (std::size_t i = 0; i < label_count; ++i, pos += 4) labels[i] = pager::get_u32(b, pos);
  const std::size_t prop_count = pager::get_u16(b, pos);
  pos += 2;
  return NodeHead{b, prop_count};
}

// TORVEL_AUTO_INDEX_KINDS selects no kind. The value is looked at quietly first, so that the
// process-wide setting (which prints the warning of a value it does not know) is fixed here
// only by "none", which has no warning, and is otherwise first asked for where it was before.
bool no_auto_index_kinds(const util::Switches& switches) {
  constexpr AutoIndexKinds kNone{false, false};
  if (parse_auto_index_kinds(switches.text(util::Switch::AutoIndexKinds), nullptr) != kNone) return false;
  return auto_index_kinds(switches) == kNone;
}

}  // namespace

std::expected<SecondaryIndex, IoError> LazyGraphStore::build_auto_indexes_bulk() const {
  AutoIndexBuilder builder([this](std::uint32_t label) -> std::size_t {
    if (label >= strings_.size()) return 0;
    auto it = node_label_index_.find(strings_.get(label));
    return it == node_label_index_.end() ? 0 : it->second.size();
  });
  std::vector<std::uint32_t> labels;
  std::vector<std::pair<std::uint32_t, IndexKey>> keyed;
  {
    // One exclusive borrow for the whole pass: nothing else runs while the store opens, and
    // the page view stays valid while the pager is not called again.
    auto pager = pager_.borrow_mut();
    std::uint32_t page_no = 0;
    const pager::Page* page = nullptr;
    util::InterruptPoll poll;
    for (NodeId n = 0; n < node_count_; ++n) {
      poll();
      const RecordLoc loc = node_locs_.at(n);
      if (page == nullptr || loc.page != page_no) {
        auto view = pager->view_page(loc.page);
        if (!view) return std::unexpected(in_node(n, view.error()));
        page = *view;
        page_no = loc.page;
      }
      std::size_t pos = 0;
      auto head = read_node_head(*page, loc, labels, pos);
      if (!head) return std::unexpected(in_node(n, head.error()));
      const std::span<const std::uint8_t> b = head->bytes;
      const std::size_t prop_count = head->prop_count;
      keyed.clear();
      for (std::size_t i = 0; i < prop_count; ++i) {
        if (!pager::fits(b.size(), pos, 4)) return std::unexpected(in_node(n, truncated_record()));
        const std::uint32_t key_id = pager::get_u32(b, pos);
        pos += 4;
        auto value = decode_prop_value(b, pos);
        if (!value) return std::unexpected(in_node(n, value.error()));
        switch (value->v.index()) {
          case 0: keyed.emplace_back(key_id, IndexKey::of_int(std::get<0>(value->v))); break;
          case 1: {
            auto text = string_at(std::get<1>(value->v).id);
            if (!text) return std::unexpected(in_node(n, text.error()));
            keyed.emplace_back(key_id, IndexKey::of_str(*text));
            break;
          }
          case 2: keyed.emplace_back(key_id, IndexKey::of_bool(std::get<2>(value->v))); break;
          case 3: keyed.emplace_back(key_id, IndexKey::of_float(std::get<3>(value->v))); break;
          default: break;  // lists, records and nulls have no key
        }
      }
      if (!labels.empty()) builder.add_node(n, labels, keyed);
    }
  }
  auto built = std::move(builder).finish(
      [&](std::uint32_t id) -> std::optional<std::string_view> {
        if (id >= strings_.size()) return std::nullopt;
        return strings_.get(id);
      },
      [this] { return auto_index_kinds(switches_); });
  if (!built) return std::unexpected(IoError::invalid_data("damaged database file: " + built.error()));
  return std::move(*built);
}

template <class OnNode>
std::expected<void, IoError> LazyGraphStore::scan_node_keys(OnNode&& on_node) const {
  std::vector<std::uint32_t> labels;
  std::vector<std::pair<std::uint32_t, KeyRef>> keyed;
  // One exclusive borrow for the whole pass: nothing else runs while the store opens, and
  // the page view stays valid while the pager is not called again. The texts viewed are the
  // string table's, which does not change while the store only reads.
  auto pager = pager_.borrow_mut();
  std::uint32_t page_no = 0;
  const pager::Page* page = nullptr;
  // Records that go on to the next page are read ahead in runs straight from the file, past the
  // page cache, which would only copy each page in and evict it again (the file holds every
  // page of a published pager). A run that cannot be read leaves the page to the cache's read,
  // which gives its own error.
  constexpr std::size_t kRunPages = 32;
  std::vector<pager::Page> ahead;
  std::uint32_t ahead_first = 0;
  std::size_t ahead_count = 0;
  // The locations run by run, in id order (the runs cover ids 0 .. node_count_ - 1).
  std::size_t run_index = 0;
  RecordLocs::Run run{0, 0, 0, 0};
  // A pass over every node record, made inside the statement that first needs an index.
  util::InterruptPoll poll;
  for (NodeId n = 0; n < node_count_; ++n) {
    poll();
    while (n >= run.first + run.count) run = node_locs_.run(run_index++);
    const RecordLoc loc{run.page, static_cast<std::uint16_t>(run.slot + (n - run.first))};
    if (page == nullptr || loc.page != page_no) {
      const bool next = page != nullptr && loc.page == page_no + 1;
      page = nullptr;
      if (ahead_count != 0 && loc.page >= ahead_first && loc.page - ahead_first < ahead_count) {
        page = &ahead[loc.page - ahead_first];
      } else if (next && pager->published()) {
        const std::uint32_t bound = pager->page_bound();
        const std::size_t want = loc.page < bound ? std::min<std::size_t>(kRunPages, bound - loc.page) : 0;
        ahead_count = 0;
        if (want > 1) {
          if (ahead.size() < want) ahead.resize(kRunPages);
          if (pager->read_run(loc.page, std::span<pager::Page>(ahead.data(), want))) {
            ahead_first = loc.page;
            ahead_count = want;
            page = &ahead[0];
          }
        }
      }
      if (page == nullptr) {
        auto view = pager->view_page(loc.page);
        if (!view) return std::unexpected(in_node(n, view.error()));
        page = *view;
      }
      page_no = loc.page;
    }
    std::size_t pos = 0;
    auto head = read_node_head(*page, loc, labels, pos);
    if (!head) return std::unexpected(in_node(n, head.error()));
    const std::span<const std::uint8_t> b = head->bytes;
    const std::size_t prop_count = head->prop_count;
    // Filled by position: a slot per property, the keyed ones first.
    if (keyed.size() < prop_count) keyed.resize(prop_count);
    std::size_t keys = 0;
    for (std::size_t i = 0; i < prop_count; ++i) {
      if (!pager::fits(b.size(), pos, 4)) return std::unexpected(in_node(n, truncated_record()));
      const std::uint32_t key_id = pager::get_u32(b, pos);
      pos += 4;
      // Scalars are read where they lie; anything else (lists, records, and a value that
      // does not fit, whose error the decoder words) goes through the decoder.
      const std::uint8_t tag = pos < b.size() ? b[pos] : 0xFF;
      const std::size_t payload = tag == 0 || tag == 3 ? 8 : tag == 1 ? 4 : tag == 2 ? 1 : tag == 6 ? 0 : SIZE_MAX;
      if (payload == SIZE_MAX || !pager::fits(b.size(), pos + 1, payload)) {
        auto value = decode_prop_value(b, pos);
        if (!value) return std::unexpected(in_node(n, value.error()));
        continue;  // a list, a record or a null: no key
      }
      const std::size_t at = pos + 1;
      pos = at + payload;
      switch (tag) {
        case 0: keyed[keys++] = {key_id, KeyRef{IndexKeyKind::Int, pager::get_u64(b, at), {}}}; break;
        case 1: {
          auto text = string_at(pager::get_u32(b, at));
          if (!text) return std::unexpected(in_node(n, text.error()));
          keyed[keys++] = {key_id, KeyRef::of_text(*text)};
          break;
        }
        case 2: keyed[keys++] = {key_id, KeyRef{IndexKeyKind::Bool, b[at] != 0 ? 1U : 0U, {}}}; break;
        case 3:
          keyed[keys++] = {key_id, KeyRef::of(IndexKey::of_float(std::bit_cast<double>(pager::get_u64(b, at))))};
          break;
        default: break;  // a null has no key
      }
    }
    if (!labels.empty()) {
      on_node(n, std::span<const std::uint32_t>(labels), std::span<const std::pair<std::uint32_t, KeyRef>>(keyed).first(keys));
    }
  }
  return {};
}

std::expected<SecondaryIndex, IoError> LazyGraphStore::build_auto_indexes_flat() const {
  FlatAutoIndexBuilder builder([this](std::uint32_t label) -> std::size_t {
    if (label >= strings_.size()) return 0;
    auto it = node_label_index_.find(strings_.get(label));
    return it == node_label_index_.end() ? 0 : it->second.size();
  });
  auto scanned = scan_node_keys([&](NodeId n, std::span<const std::uint32_t> labels,
                                    std::span<const std::pair<std::uint32_t, KeyRef>> keyed) {
    builder.add_node(n, labels, keyed);
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto built = std::move(builder).finish(
      [&](std::uint32_t id) -> std::optional<std::string_view> {
        if (id >= strings_.size()) return std::nullopt;
        return strings_.get(id);
      },
      [this] { return auto_index_kinds(switches_); });
  if (!built) return std::unexpected(IoError::invalid_data("damaged database file: " + built.error()));
  return std::move(*built);
}

bool LazyGraphStore::single_pair_ready(std::string_view label, std::string_view prop) const {
  {
    auto pending = pending_indexes_.borrow();
    if (!pending->has_value()) return false;
    const PendingIndexes& p = **pending;
    if (p.auto_build != PendingIndexes::Auto::Build || p.debug || p.trace || !p.flat || !p.declared.empty()) {
      return false;
    }
  }
  if (switches_.on(util::Switch::DisableSinglePairIndex) || switches_.text(util::Switch::AutoIndexKinds)) return false;
  {
    auto o = overlay_.borrow();
    if (!o->touched_nodes().empty() || !o->added_nodes().empty() || !o->deleted_nodes().empty() ||
        !o->node_prop_mods().empty() || !o->node_label_mods().empty()) {
      return false;
    }
  }
  {
    auto single = single_pair_.borrow();
    if (single->has_value()) return (*single)->label == label && (*single)->prop == prop;
  }

  // The string ids naming the label and the property, found as the records bring them. Two
  // ids of one text would be two pairs to the whole build: that is left to it.
  struct Name {
    std::string_view text;
    std::optional<std::uint32_t> id;
    std::vector<std::uint32_t> others;  // ids seen not to name it
    bool twice = false;
    bool unknown = false;  // an id outside the table
    bool is(std::uint32_t candidate, const StringTable& strings) {
      if (id == candidate) return true;
      if (std::find(others.begin(), others.end(), candidate) != others.end()) return false;
      if (candidate >= strings.size()) {
        unknown = true;
        return false;
      }
      if (strings.get(candidate) != text) {
        others.push_back(candidate);
        return false;
      }
      twice = twice || id.has_value();
      id = candidate;
      return true;
    }
  };
  Name label_name{label, std::nullopt, {}, false, false};
  Name prop_name{prop, std::nullopt, {}, false, false};
  std::uint64_t label_nodes = 0;
  std::optional<UniqueKeyIndex> table;
  bool dead = false;
  auto scanned = scan_node_keys([&](NodeId n, std::span<const std::uint32_t> labels,
                                    std::span<const std::pair<std::uint32_t, KeyRef>> keyed) {
    // A string id outside the table fails the whole build when its pair qualifies, with a
    // warning that only the whole build gives: any such id is left to it.
    for (const std::uint32_t l : labels) label_name.unknown |= l >= strings_.size();
    for (const auto& entry : keyed) prop_name.unknown |= entry.first >= strings_.size();
    // As FlatAutoIndexBuilder::add_node, for the one pair.
    for (const std::uint32_t l : labels) {
      if (!label_name.is(l, strings_)) continue;
      ++label_nodes;
      for (const auto& [key_id, key] : keyed) {
        if (dead || !prop_name.is(key_id, strings_)) continue;
        if (!table) {
          auto it = node_label_index_.find(std::string(label));
          table.emplace(it == node_label_index_.end() ? 0 : it->second.size());
        }
        if (!table->append(key, n)) {
          dead = true;
          table.reset();
        }
      }
    }
  });
  if (!scanned || label_name.twice || prop_name.twice || label_name.unknown || prop_name.unknown) return false;

  SinglePair single{std::string(label), std::string(prop), SecondaryIndex()};
  // The whole build's test: every node of the label files a key, and no key repeats.
  if (!dead && table && label_nodes != 0 && label_nodes == table->size() && table->seal()) {
    const AutoIndexKinds kinds = auto_index_kinds(switches_);
    single.reg.insert_prebuilt_kinds(single.label, single.prop, std::move(*table), kinds.btree, kinds.hash);
  }
  *single_pair_.borrow_mut() = std::move(single);
  return true;
}

std::expected<void, IoError> LazyGraphStore::prepare_indexes(bool trace) {
  PendingIndexes pending;
  // The settings are taken now, as the build at open took them; the kinds setting before the
  // pass, so that "none" never pays for it.
  if (switches_.on(util::Switch::DisableAutoIndexes)) {
    pending.auto_build = PendingIndexes::Auto::Disabled;
  } else if (no_auto_index_kinds(switches_)) {
    pending.auto_build = PendingIndexes::Auto::NoKinds;
  }
  pending.debug = switches_.on(util::Switch::DebugIndexes);
  pending.flat = !switches_.on(util::Switch::DisableFlatAutoIndex);
  pending.trace = trace;
  std::expected<std::vector<secondary_index_io::DeclaredSpec>, IoError> specs;
  {
    auto pager = pager_.borrow_mut();
    specs = secondary_index_io::read_specs(*pager, index_spec_root_);
  }
  if (!specs) return std::unexpected(std::move(specs.error()));
  pending.declared.reserve(specs->size());
  for (secondary_index_io::DeclaredSpec& s : *specs) {
    pending.declared.push_back(IndexSpec{std::move(s.name), std::move(s.label), std::move(s.prop), s.kind});
  }
  *pending_indexes_.borrow_mut() = std::move(pending);
  return {};
}

void LazyGraphStore::ensure_indexes() const {
  if (!pending_indexes_.borrow()->has_value()) return;
  // Copied out, so that a failed build leaves them for the next attempt.
  PendingIndexes pending = **pending_indexes_.borrow();
  SecondaryIndex reg;

  auto t = Clock::now();
  if (pending.auto_build == PendingIndexes::Auto::NoKinds) {
    // No kind selected: the build would pass over every node record to register nothing.
    if (pending.debug) write_stderr(auto_index_listing(SecondaryIndex()));
  } else if (pending.auto_build == PendingIndexes::Auto::Build) {
    auto built = pending.flat ? build_auto_indexes_flat() : build_auto_indexes_bulk();
    if (built) {
      if (pending.debug) write_stderr(auto_index_listing(*built));
      reg = std::move(*built);
    } else {
      // A damaged record: the store goes on without automatic indexes, and the reads that need
      // that record report it.
      write_stderr("warning: automatic secondary indexes not built: " + built.error().message + "\n");
    }
  }
  trace_line(pending.trace, "  secondary index auto-build: ", t,
             "  (" + std::to_string(reg.specs().size()) + " indexes)");

  // The declared indexes describe the stored nodes, whatever changes are pending by now: the
  // indexed lookups add the overlay's changes to the registry's answers.
  t = Clock::now();
  for (IndexSpec& s : pending.declared) {
    auto collect = [&] {
      auto found = node_label_index_.find(s.label);
      return found == node_label_index_.end() ? std::vector<NodeId>{} : found->second;
    };
    auto key_of = [&](NodeId n) -> std::optional<IndexKey> {
      auto v = stored_prop(false, n, s.prop);
      if (!v) throw ReadError(std::move(v.error()));
      return *v ? IndexKey::from_value(**v) : std::nullopt;
    };
    try {
      reg.replay_declared(s.name, s.label, s.prop, s.kind, collect, key_of);
    } catch (const ReadError& e) {
      // Kept, so that the next save writes it again; lookups on it answer none.
      write_stderr("warning: index " + s.name + " on (:" + s.label + " {" + s.prop +
                   "}) not rebuilt: " + e.error().message + "\n");
      reg.register_unbuilt(std::move(s.name), std::move(s.label), std::move(s.prop), s.kind);
    }
  }
  trace_line(pending.trace, "  secondary index DDL replay:  ", t,
             "  (" + std::to_string(reg.specs().size()) + " indexes total)");

  *indexes_.borrow_mut() = std::move(reg);
  pending_indexes_.borrow_mut()->reset();
  single_pair_.borrow_mut()->reset();
}

std::vector<IndexSpec> LazyGraphStore::specs_to_save() const {
  {
    auto pending = pending_indexes_.borrow();
    if (pending->has_value()) return (*pending)->declared;
  }
  return indexes_.borrow()->specs();
}

std::vector<NodeId> LazyGraphStore::live_nodes_with_label(std::string_view label) const {
  // None means that no node carries the label, stored or added: a scan would find nothing.
  return nodes_with_label(label).value_or(std::vector<NodeId>{});
}

std::expected<IndexSpec, std::string> LazyGraphStore::build_declared(std::string name, std::string label,
                                                                     std::string prop, IndexKind kind) {
  ensure_indexes();
  std::optional<std::uint64_t> over_generation;
  {
    auto o = overlay_.borrow();
    if (!o->added_nodes().empty() || !o->deleted_nodes().empty() || !o->node_prop_mods().empty() ||
        !o->node_label_mods().empty()) {
      over_generation = o->discards();
    }
  }
  auto reg = indexes_.borrow_mut();
  try {
    return reg->build_declared(
        std::move(name), label, prop, kind, [&] { return live_nodes_with_label(label); },
        [&](NodeId n) -> std::optional<IndexKey> {
          auto v = node_prop(n, prop);
          return v ? IndexKey::from_value(*v) : std::nullopt;
        },
        over_generation);
  } catch (const ReadError& e) {
    return std::unexpected(e.error().message);
  }
}

IndexUse LazyGraphStore::index_use() const {
  ensure_indexes();
  // What the synchronisation reads of the store; each call borrows only what it needs.
  struct Reader {
    const LazyGraphStore& s;
    std::vector<NodeId> touched_since(std::size_t from) const {
      auto o = s.overlay_.borrow();
      const std::vector<NodeId>& t = o->touched_nodes();
      return std::vector<NodeId>(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end());
    }
    std::uint32_t base_node_count() const { return s.node_count_; }
    bool node_is_live(NodeId v) const { return s.is_node_alive(v); }
    std::vector<std::string> labels_of(NodeId v) const { return s.node_labels(v).names(); }
    PropertyMap props_of(NodeId v) const { return s.node_props(v); }
    std::vector<NodeId> label_nodes(std::string_view label) const { return s.live_nodes_with_label(label); }
    std::optional<IndexKey> prop_key(NodeId n, std::string_view prop) const {
      auto v = s.node_prop(n, prop);
      return v ? IndexKey::from_value(*v) : std::nullopt;
    }
  };
  Reader reader{*this};

  OverlayState now;
  {
    auto o = overlay_.borrow();
    now = OverlayState{o->discards(),          o->touched_nodes().size(),   o->added_nodes().size(),
                       o->deleted_nodes().size(), o->node_prop_mods().size(), o->node_label_mods().size()};
  }
  if (indexes_.borrow()->needs_rebuild(now.generation)) {
    auto reg = indexes_.borrow_mut();
    rebuild_declared_maps(*reg, reader, now);
  }
  auto reg = indexes_.borrow();
  auto idx = overlay_index_.borrow_mut();
  return store::sync_overlay_index(*idx, *reg, reader, now, switches_.on(util::Switch::DisableOverlayIndex));
}

std::optional<std::vector<NodeId>> LazyGraphStore::lookup_node_eq(std::string_view label, std::string_view prop,
                                                                  const Value& value) const {
  // The lookup stands for `prop = value`: the key must be the comparison's, and `= NaN` holds
  // for no node although NaN has a key.
  std::optional<ComparisonKeys> keys =
      comparison_keys(model::RangeBound::included(value), model::RangeBound::included(value));
  // From 2^53 on, an integer also equals the float it rounds to. The nodes filed under that
  // float's key join the answer (identifiers this large are common, and a scan would cost far
  // more); the integer stored there, if any, is sorted out by the caller's own comparison.
  std::optional<Value> rounded;
  if (!keys) {
    if (value.kind() != model::ValueKind::Int) return std::nullopt;
    const auto as_float = static_cast<double>(value.as_int());
    if (IndexKey::of_float(as_float) != IndexKey::of_int(value.as_int())) rounded = Value(as_float);
  }
  // A first lookup of one pair, with nothing pending, reads that pair alone: the registry is
  // built by the next statement that needs more of it. The answers are the registry's, from
  // the same table (nothing is pending, so the overlay adds nothing).
  const bool single = single_pair_ready(label, prop);
  const IndexUse use = single ? IndexUse::Merged : index_use();
  if (use == IndexUse::None) return std::nullopt;
  auto whole = indexes_.borrow();
  auto one = single_pair_.borrow();
  const SecondaryIndex& reg = single ? (*one)->reg : *whole;
  auto idx = overlay_index_.borrow();
  auto o = overlay_.borrow();
  std::optional<std::vector<NodeId>> ids =
      merged_lookup_eq(use, reg, *idx, o->deleted_nodes(), node_count_, label, prop, value);
  if (!ids) return std::nullopt;
  if (keys && keys->none) ids->clear();
  if (rounded) {
    std::optional<std::vector<NodeId>> more =
        merged_lookup_eq(use, reg, *idx, o->deleted_nodes(), node_count_, label, prop, *rounded);
    if (!more) return std::nullopt;
    ids->insert(ids->end(), more->begin(), more->end());
  }
  return ids;
}

std::optional<std::vector<NodeId>> LazyGraphStore::lookup_node_range(std::string_view label, std::string_view prop,
                                                                     model::RangeBound lower,
                                                                     model::RangeBound upper) const {
  std::optional<ComparisonKeys> keys = comparison_keys(lower, upper);
  if (!keys) return std::nullopt;
  const IndexUse use = index_use();
  if (use == IndexUse::None) return std::nullopt;
  auto reg = indexes_.borrow();
  auto idx = overlay_index_.borrow();
  auto o = overlay_.borrow();
  return merged_lookup_range(use, *reg, *idx, o->deleted_nodes(), node_count_, label, prop, keys->lower,
                             keys->upper);
}

std::optional<std::vector<NodeId>> LazyGraphStore::lookup_node_ordered(std::string_view label, std::string_view prop,
                                                                       bool ascending) const {
  const IndexUse use = index_use();
  if (use == IndexUse::None) return std::nullopt;
  auto reg = indexes_.borrow();
  auto idx = overlay_index_.borrow();
  auto o = overlay_.borrow();
  return merged_lookup_ordered(use, *reg, *idx, o->deleted_nodes(), node_count_, label, prop, ascending);
}

std::optional<LazyGraphStore::OrderedRuns> LazyGraphStore::lookup_node_ordered_runs(std::string_view label,
                                                                                   std::string_view prop,
                                                                                   bool ascending) const {
  const IndexUse use = index_use();
  if (use == IndexUse::None) return std::nullopt;
  auto reg = indexes_.borrow();
  auto idx = overlay_index_.borrow();
  auto o = overlay_.borrow();
  OrderedRuns out;
  std::optional<std::vector<NodeId>> ids = merged_lookup_ordered(use, *reg, *idx, o->deleted_nodes(), node_count_,
                                                                 label, prop, ascending, &out.run_starts);
  if (!ids) return std::nullopt;
  out.ids = std::move(*ids);
  return out;
}

}  // namespace torvel::store
