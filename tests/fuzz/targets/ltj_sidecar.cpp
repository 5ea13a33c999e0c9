// The triple-index sidecar decoder: the input is a sidecar file. Its fingerprint field is set to
// the one of a fixed graph (8 nodes, 16 edges) so that the fuzzer works on what follows it; the
// representation byte chooses which decoder runs. An accepted file must give an index whose
// every key lies within the graph, walked to the end through the iterators, and that encodes
// back into a file decoding to the same tuples. Reading the bytes in place, and reading the
// file (mapped), give the same verdict as decoding a copy.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ltj/iterator.h"
#include "runtime/ltj/persist.h"
#include "support/harness.h"

using namespace torvel;
using runtime::ltj::LtjIterator;
using runtime::ltj::SpoPos;
using runtime::ltj::Term;
using runtime::ltj::TripleIndex;
using runtime::ltj::TriplePattern;
using runtime::ltj::Tuple;

namespace {

const model::SidecarKey kKey{"fuzz.gdb", 8, 16, 42};

// Every tuple through the iterators, S then P then O, each key checked against the graph.
std::vector<Tuple> walk(const TripleIndex& index) {
  std::vector<Tuple> out;
  LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::var(1), Term::var(2)), index);
  for (std::uint32_t s : it.seek_all(SpoPos::S)) {
    fuzz::require(s < kKey.node_count, "source beyond the graph");
    it.down(SpoPos::S, s);
    for (std::uint32_t p : it.seek_all(SpoPos::P)) {
      fuzz::require(p < index.labels().size(), "label beyond the label list");
      it.down(SpoPos::P, p);
      for (std::uint32_t o : it.seek_all(SpoPos::O)) {
        fuzz::require(o < kKey.node_count, "target beyond the graph");
        it.down(SpoPos::O, o);
        for (std::uint32_t e : it.current_eids_all()) {
          fuzz::require(e < kKey.edge_count, "edge beyond the graph");
          out.push_back(Tuple{{s, p, o, e}});
        }
        it.up();
      }
      it.up();
    }
    it.up();
  }
  return out;
}

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  std::string bytes(input);
  if (bytes.size() >= 32) {
    const std::uint64_t fp = runtime::ltj::persist::fingerprint(kKey);
    std::memcpy(bytes.data() + 24, &fp, sizeof fp);
  }
  const bool compact = bytes.size() > 32 && bytes[32] == 1;
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto decoded = fuzz::guarded([&] { return runtime::ltj::persist::decode(span, kKey, compact); });
  if (!decoded) return;
  const auto same_verdict = [&](const auto& other, const char* road) {
    fuzz::NoAllocationFaults quiet;
    fuzz::require(other.has_value() == decoded->has_value(), road);
    if (!other.has_value()) {
      fuzz::require(other.error() == decoded->error(), road);
    } else {
      fuzz::require(*other->repr() == *(*decoded)->repr() && other->labels() == (*decoded)->labels(), road);
    }
  };
  auto keeper = std::make_shared<const std::string>(bytes);
  const std::span<const std::uint8_t> kept(reinterpret_cast<const std::uint8_t*>(keeper->data()), keeper->size());
  auto in_place = fuzz::guarded([&] { return runtime::ltj::persist::decode_in_place(kept, keeper, kKey, compact); });
  if (in_place) same_verdict(*in_place, "reading in place gives another verdict");
  const std::string db = fuzz::scratch_path("fuzz.gdb");
  const model::SidecarKey file_key{db, kKey.node_count, kKey.edge_count, kKey.graph_id};
  fuzz::write_file(runtime::ltj::persist::path_for(file_key.path), bytes);
  auto mapped = fuzz::guarded([&] { return runtime::ltj::persist::read_for(file_key, compact); });
  if (mapped) same_verdict(*mapped, "the file reads otherwise than its bytes decode");
  if (!*decoded) return;
  auto tuples = fuzz::guarded([&] { return walk(**decoded); });
  if (!tuples) return;
  auto again = fuzz::guarded([&] {
    const std::vector<std::uint8_t> encoded = runtime::ltj::persist::encode(**decoded, kKey);
    auto back = runtime::ltj::persist::decode(encoded, kKey, compact);
    fuzz::require(back.has_value(), "an encoded index is refused");
    return walk(*back);
  });
  if (!again) return;
  fuzz::require(*again == *tuples, "encoding changes the tuples");
}
