// The vector sidecar reader: the input is a sidecar file's bytes. Decoding from memory, decoding
// in place and reading the file give the same sidecar (or all refuse it); a decoded sidecar keeps what the
// reader promises (ids strictly ascending, count x dim values, a graph whose rows are in range),
// and searching it (brute force and HNSW, from a row of its own and from a fixed query) yields
// only its own nodes, each once, brute force in ascending order. Opening the vector attributes
// of a database beside which the file lies loads it or skips it with one warning.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <span>

#include "support/harness.h"
#include "vector/sidecar.h"
#include "vector/store.h"

using namespace torvel;

namespace {

// Items pulled from each cursor at most: enough to walk the graphs a short input holds.
constexpr std::size_t kPulls = 300;

bool same(const vector::Sidecar& a, const vector::Sidecar& b) {
  bool same_graph = a.hnsw.has_value() == b.hnsw.has_value() &&
                    (!a.hnsw || (a.hnsw->entry_point() == b.hnsw->entry_point() &&
                                 a.hnsw->row_count() == b.hnsw->row_count() &&
                                 a.hnsw->top_layer() == b.hnsw->top_layer()));
  // Every list, as the two roads hold them in different layouts.
  for (std::uint32_t r = 0; same_graph && a.hnsw && r < a.hnsw->row_count(); ++r) {
    same_graph = a.hnsw->layer_count(r) == b.hnsw->layer_count(r);
    for (std::uint32_t l = 0; same_graph && l < a.hnsw->layer_count(r); ++l) {
      const auto x = a.hnsw->neighbours(r, l);
      const auto y = b.hnsw->neighbours(r, l);
      same_graph = std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  }
  return a.attr == b.attr && a.dim == b.dim && a.metric == b.metric && a.fingerprint == b.fingerprint &&
         a.ids == b.ids && std::equal(a.vectors.begin(), a.vectors.end(), b.vectors.begin(), b.vectors.end(),
                                      [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }) &&
         same_graph;
}

void check_decoded(const vector::Sidecar& s) {
  for (std::size_t i = 1; i < s.ids.size(); ++i) fuzz::require(s.ids[i - 1] < s.ids[i], "ids not ascending");
  fuzz::require(s.vectors.size() == s.ids.size() * std::uint64_t{s.dim}, "vectors do not fill the rows");
  fuzz::require(s.metric <= 2, "unknown metric accepted");
  if (!s.hnsw) return;
  const vector::Hnsw& g = *s.hnsw;
  fuzz::require(g.row_count() == s.ids.size(), "graph rows differ from the sidecar's");
  if (g.row_count() == 0) return;
  fuzz::require(g.entry_point() < g.row_count(), "entry point out of range");
  for (std::uint32_t r = 0; r < g.row_count(); ++r) {
    for (std::uint32_t l = 0; l < g.layer_count(r); ++l) {
      for (std::uint32_t n : g.neighbours(r, l)) fuzz::require(n < g.row_count(), "neighbour out of range");
    }
  }
}

// The IEEE total order of floats as an integer order (NaNs and signed zeros included).
std::int32_t total_key(float f) {
  std::int32_t i = 0;
  std::memcpy(&i, &f, sizeof i);
  return i < 0 ? i ^ 0x7FFFFFFF : i;
}

// Pulls a cursor: its nodes are the set's, each at most once; brute force is ordered.
void drain(const vector::VectorSet& set, std::unique_ptr<vector::NnCursor> cursor, bool ordered) {
  std::vector<std::uint32_t> seen;
  std::optional<vector::NnItem> last;
  for (std::size_t i = 0; i < kPulls; ++i) {
    const auto item = cursor->next();
    if (!item) {
      fuzz::require(!cursor->next(), "a cursor yields after its end");
      break;
    }
    fuzz::require(set.row_of(item->node).has_value(), "a cursor yields a node without a vector");
    fuzz::require(std::find(seen.begin(), seen.end(), item->node) == seen.end(), "a cursor yields a node twice");
    if (ordered && last) {
      const auto before = std::pair(total_key(last->dist), last->node);
      fuzz::require(before < std::pair(total_key(item->dist), item->node), "a ranking is out of order");
    }
    seen.push_back(item->node);
    last = item;
  }
}

void search(const vector::VectorSet& set) {
  std::vector<std::vector<float>> queries;
  // A declared dimension is not backed by bytes when the set has no rows.
  if (set.dim() <= 4096) queries.emplace_back(set.dim(), 0.5f);
  if (set.row_count() > 0) {
    const auto r = set.row_values(set.row_count() / 2);
    queries.emplace_back(r.begin(), r.end());
  }
  const std::vector<float> wrong(set.dim() == 1 ? 2 : 1, 1.0f);
  fuzz::require(!set.cursor(wrong, true)->next(), "a query of another dimension yields");
  for (const auto& q : queries) {
    drain(set, set.cursor(q, false), true);
    drain(set, set.cursor(q, true), false);
    const std::vector<std::uint32_t> candidates(set.ids().begin(), set.ids().end());
    drain(set, set.cursor_over(q, candidates), true);
  }
}

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto decoded = fuzz::guarded([&] { return vector::Sidecar::decode(bytes); });
  if (!decoded) return;

  auto keeper = std::make_shared<const std::string>(input);
  auto in_place = fuzz::guarded([&] {
    return vector::Sidecar::decode_in_place(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(keeper->data()), keeper->size()), keeper);
  });
  if (in_place) {
    fuzz::NoAllocationFaults quiet;
    fuzz::require(decoded->has_value() == in_place->has_value(), "reading in place gives another verdict");
    if (decoded->has_value()) fuzz::require(same(**decoded, **in_place), "reading in place gives another sidecar");
  }

  const std::string path = fuzz::scratch_path("g.gdb.vec.emb");
  fuzz::write_file(path, input);
  auto read = fuzz::guarded([&] { return vector::Sidecar::read_from_path(path); });
  if (read) {
    fuzz::NoAllocationFaults quiet;
    fuzz::require(decoded->has_value() == read->has_value(), "the file reads otherwise than its bytes decode");
    if (decoded->has_value()) fuzz::require(same(**decoded, **read), "the file reads another sidecar");
  }
  if (!decoded->has_value()) return;
  {
    fuzz::NoAllocationFaults quiet;
    check_decoded(**decoded);
  }

  const std::uint64_t fingerprint = (*decoded)->fingerprint;
  const std::string attr = (*decoded)->attr;
  auto set = fuzz::guarded([&] { return vector::VectorSet::from_sidecar(std::move(**decoded)); });
  if (set) fuzz::guarded([&] { search(*set); return true; });

  auto opened = fuzz::guarded([&] { return vector::VectorStore::open(fuzz::scratch_path("g.gdb"), fingerprint); });
  if (!opened) return;
  fuzz::NoAllocationFaults quiet;
  const bool loaded = opened->find("emb") != nullptr;
  fuzz::require(loaded != (opened->warnings().size() == 1), "a sidecar neither loads nor warns once");
  fuzz::require(loaded == (attr == "emb") || fuzz::allocation_failed(),
                loaded ? "a sidecar of another attribute was loaded" : "a sound sidecar was skipped");
}
