// Vector sidecar files: decoding with every refusal and its message, reading from the file
// system (what is not a regular file is never read), discovery and the graph fingerprint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/error.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"

using torvel::testing::complete_hnsw;
using torvel::testing::encode_sidecar;
using torvel::testing::HnswSpec;
using torvel::testing::SidecarSpec;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;
using torvel::vector::Sidecar;

namespace {

// Returns a view that owns nothing, so the string must outlive its use. A temporary passed inside
// a call to `decode` lasts only until that statement ends, which is enough because `decode` copies
// what it keeps; `decode_in_place` needs the string held alive as well.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Three rows of dimension 2, attribute "emb" (so the ids start at offset 39).
SidecarSpec base() {
  SidecarSpec s;
  s.dim = 2;
  s.name = "emb";
  s.fingerprint = 0x1234;
  // Ids must be strictly ascending, and the vectors hold `dim` floats per id in row order: id 1 is
  // (1, 2), id 5 is (3, 4), id 9 is (5, 6). A case that changes one of the three usually has to
  // change the others, or an earlier check refuses the file.
  s.ids = {1, 5, 9};
  s.vectors = {1, 2, 3, 4, 5, 6};
  return s;
}

// `wanted` is the size of the whole field or array, `at` the offset where it starts and `left`
// what remains from there. A file cut to 30 bytes fails in the 8-byte fingerprint at 24 with 6
// left. The arguments are 64-bit because some wanted sizes exceed 32 bits.
std::string truncated(std::uint64_t wanted, std::uint64_t at, std::uint64_t left) {
  return "truncated sidecar: wanted " + std::to_string(wanted) + " bytes at offset " + std::to_string(at) + ", " +
         std::to_string(left) + " left";
}

}  // namespace

TEST(SidecarDecode, ReadsEveryField) {
  SidecarSpec s = base();
  s.metric = 1;
  // Row 0 has two layers, row 1 has one and row 2 has none, so layer counts differ per row. The
  // entry point may name row 2 although it has no layers, since it only has to be below the row
  // count.
  s.hnsw = HnswSpec{{7, 8, 9}, 2, {{{1, 2}, {2}}, {{0}}, {}}, std::nullopt};
  auto d = Sidecar::decode(as_bytes(encode_sidecar(s)));
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a result that holds a value. ASSERT leaves the test here, before the dereferences below.
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->attr, "emb");
  EXPECT_EQ(d->dim, 2u);
  EXPECT_EQ(d->metric, 1);
  EXPECT_EQ(d->fingerprint, 0x1234u);
  EXPECT_EQ(d->ids, (std::vector<std::uint32_t>{1, 5, 9}));
  EXPECT_EQ(d->vectors, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(d->hnsw.has_value());
  const auto& h = *d->hnsw;
  EXPECT_EQ(h.header_words(), (std::array<std::uint32_t, 3>{7, 8, 9}));
  EXPECT_EQ(h.entry_point(), 2u);
  EXPECT_EQ(h.row_count(), 3u);
  EXPECT_EQ(h.layer_count(0), 2u);
  EXPECT_EQ(h.layer_count(2), 0u);
  EXPECT_EQ(std::vector<std::uint32_t>(h.neighbours(0, 0).begin(), h.neighbours(0, 0).end()),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(h.neighbours(0, 1).begin(), h.neighbours(0, 1).end()),
            (std::vector<std::uint32_t>{2}));
  // The top layer is an index, not a count: row 0 has two layers, numbered 0 and 1.
  EXPECT_EQ(h.top_layer(), 1u);
}

// These cases mark the edge of what is refused. Flags 0xFE leave bit 0 clear, the bit that
// announces an HNSW block, so none is expected. With no rows and dim 10, a row would take 40
// bytes; the one-byte trailer brings the file from 39 to exactly 40, which is still allowed.
TEST(SidecarDecode, Accepted) {
  struct Case {
    const char* what;
    std::function<void(SidecarSpec&)> change;
  };
  const Case cases[] = {
      {"other flag bits and any reserved value", [](SidecarSpec& s) { s.flags = 0xFE; s.reserved = 0xBEEF; }},
      {"extra bytes at the end", [](SidecarSpec& s) { s.trailer = "junk after the last field"; }},
      {"extra bytes after an HNSW block", [](SidecarSpec& s) { s.hnsw = complete_hnsw(3); s.trailer = "xyz"; }},
      {"dim 0 with no rows", [](SidecarSpec& s) { s.dim = 0; s.ids.clear(); s.vectors.clear(); }},
      {"no rows, a row of the dimension as long as the file",
       [](SidecarSpec& s) { s.dim = 10; s.ids.clear(); s.vectors.clear(); s.trailer = "x"; }},
      {"no rows, HNSW of no rows with any entry point",
       [](SidecarSpec& s) { s.ids.clear(); s.vectors.clear(); s.hnsw = HnswSpec{{}, 77, {}, std::nullopt}; }},
      {"empty attribute name", [](SidecarSpec& s) { s.name.clear(); }},
  };
  for (const Case& c : cases) {
    SidecarSpec s = base();
    c.change(s);
    auto d = Sidecar::decode(as_bytes(encode_sidecar(s)));
    EXPECT_TRUE(d.has_value()) << c.what << ": " << d.error().message;
  }
}

// Messages are compared in full, so the cases also pin which check fires first. In the neighbour
// case the lists hold 3, 7 and 9, all out of range for three rows, and the error names 3, the
// first one met in row and layer order.
TEST(SidecarDecode, Refusals) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // Captures `change` by value: the returned closure runs later, in the loop below, when the
  // parameter of this call is long gone. Starting from a fresh `base()` keeps one case from
  // affecting another.
  const auto with = [](std::function<void(SidecarSpec&)> change) {
    return [change] {
      SidecarSpec s = base();
      change(s);
      return encode_sidecar(s);
    };
  };
  const auto cut = [](std::size_t n) {
    return [n] { return encode_sidecar(base()).substr(0, n); };
  };
  const auto eof = IoErrorKind::UnexpectedEof;
  const auto bad = IoErrorKind::InvalidData;
  // Offsets: ids at 39, vectors at 51, the HNSW block at 75.
  const Case cases[] = {
      {"empty file", cut(0), eof, truncated(8, 0, 0)},
      {"seven bytes", cut(7), eof, truncated(8, 0, 7)},
      {"bad magic", with([](SidecarSpec& s) { s.magic = std::string("VSCAR1\0\1", 8); }), bad,
       "not a torvel vector sidecar (bad magic)"},
      {"version 2", with([](SidecarSpec& s) { s.version = 2; }), bad, "sidecar version 2 is not supported (expected 1)"},
      {"header cut in the fingerprint", cut(30), eof, truncated(8, 24, 6)},
      {"metric 3", with([](SidecarSpec& s) { s.metric = 3; }), bad, "unknown metric tag 3"},
      {"name not UTF-8", with([](SidecarSpec& s) { s.name = "e\xffm"; }), bad,
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"name longer than the file",
       [] {
         // A default spec has an empty name, so the length field at 32 is followed directly by the
         // two trailer bytes at 36. Setting the low byte of the little-endian length makes it 100.
         SidecarSpec s;
         s.trailer = "ab";
         std::string b = encode_sidecar(s);
         b[32] = 100;  // N = 100 with two bytes after the length field
         return b;
       },
       eof, truncated(100, 36, 2)},
      {"dim 0 with rows", with([](SidecarSpec& s) { s.dim = 0; s.vectors.clear(); }), bad,
       "sidecar declares dim 0 with a non-empty row set"},
      {"ids 1, 2, 2", with([](SidecarSpec& s) { s.ids = {1, 2, 2}; }), bad, "sidecar ids must be strictly ascending"},
      {"ids descending", with([](SidecarSpec& s) { s.ids = {4, 3, 9}; }), bad,
       "sidecar ids must be strictly ascending"},
      {"fewer ids than the count", with([](SidecarSpec& s) { s.count = 4; s.vectors.clear(); }), eof,
       truncated(16, 39, 12)},
      {"fewer vectors than count x dim", with([](SidecarSpec& s) { s.vectors.pop_back(); }), eof, truncated(24, 51, 20)},
      // 4 x 1 x (2^32 - 1) does not fit in 32 bits and is refused before anything is allocated.
      {"vector bytes beyond 2^32", with([](SidecarSpec& s) { s.dim = 0xFFFFFFFF; s.ids = {1}; s.vectors = {1}; }), eof,
       truncated(17179869180ULL, 43, 4)},
      // 39 bytes of header and name, no rows, and a dimension whose one row would take 6 GB:
      // refused before a row of it is ever allocated (cosine needs one to compute norms).
      {"no rows, dimension beyond the file",
       with([](SidecarSpec& s) { s.metric = 1; s.dim = 0x60000004; s.ids.clear(); s.vectors.clear(); }), bad,
       "sidecar declares dimension 1610612740: a row of 6442450960 bytes is more than the file's 39 bytes"},
      {"no rows, dimension one past the file",
       with([](SidecarSpec& s) { s.dim = 10; s.ids.clear(); s.vectors.clear(); }), bad,
       "sidecar declares dimension 10: a row of 40 bytes is more than the file's 39 bytes"},
      {"HNSW rows differ from the count", with([](SidecarSpec& s) { s.hnsw = complete_hnsw(2); }), bad,
       "hnsw adjacency covers 2 rows but the sidecar holds 3"},
      {"HNSW entry point equal to the count", with([](SidecarSpec& s) { s.hnsw = complete_hnsw(3, 3); }), bad,
       "hnsw entry point 3 out of range (count 3)"},
      {"HNSW neighbour equal to the count",
       with([](SidecarSpec& s) { s.hnsw = HnswSpec{{}, 0, {{{1}}, {{0}, {3, 7}}, {{9}}}, std::nullopt}; }), bad,
       "hnsw neighbour 3 of row 1 at layer 1 is out of range (count 3)"},
      {"HNSW block cut in its header", with([](SidecarSpec& s) { s.flags = 1; }), eof, truncated(4, 75, 0)},
      {"HNSW block ends inside a neighbour list",
       [] {
         SidecarSpec s = base();
         // Three rows of one layer with two neighbours take 16 bytes each after the block's
         // 20-byte header: 75 + 20 + 48 = 143 bytes. Dropping 4 leaves 139, so the last list,
         // which starts at 135 and needs 8 bytes, has 4.
         s.hnsw = complete_hnsw(3);
         std::string b = encode_sidecar(s);
         return b.substr(0, b.size() - 4);
       },
       eof, truncated(8, 135, 4)},
      // A row count of 2^32 - 1 with nothing after it: refused at the first missing layer
      // count, without room reserved for four billion rows.
      {"HNSW row count far beyond the bytes",
       with([](SidecarSpec& s) { s.hnsw = HnswSpec{{}, 0, {}, 0xFFFFFFFF}; }), eof, truncated(4, 95, 0)},
      {"HNSW neighbour count far beyond the bytes",
       [] {
         SidecarSpec s = base();
         // The last field overrides the row count: the block declares three rows but writes none.
         // The two words appended below then land at 95 and 99 as the start of row 0, and its
         // neighbour list would begin at 103.
         s.hnsw = HnswSpec{{}, 0, {}, 3};
         std::string b = encode_sidecar(s);
         torvel::testing::put_u32(b, 1);           // row 0: one layer
         torvel::testing::put_u32(b, 0xFFFFFFFF);  // of 2^32 - 1 neighbours
         return b;
       },
       eof, truncated(17179869180ULL, 103, 0)},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.bytes();
    auto d = Sidecar::decode(as_bytes(bytes));
    // Must stop the test on failure, because `error()` may not be read from a result that holds a
    // value.
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error().message, c.message) << c.what;
    EXPECT_EQ(d.error().kind, c.kind) << c.what;
  }
}

TEST(SidecarFile, ReadsOnlyRegularFiles) {
  TempDir dir;
  const std::string good = dir.write("g.gdb.vec.emb", encode_sidecar(base()));
  auto ok = Sidecar::read_from_path(good);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->ids, (std::vector<std::uint32_t>{1, 5, 9}));

  // A decoding failure names the file; the truncation kind is kept.
  const std::string cut = dir.write("g.gdb.vec.cut", encode_sidecar(base()).substr(0, 7));
  auto c = Sidecar::read_from_path(cut);
  ASSERT_FALSE(c.has_value());
  // The in-memory message is kept whole and only gains the path in front.
  EXPECT_EQ(c.error().message, cut + ": " + truncated(8, 0, 7));
  EXPECT_EQ(c.error().kind, IoErrorKind::UnexpectedEof);

  // Not a regular file: refused without being read (a FIFO with no writer would block a read).
  const std::string fifo = dir.file("g.gdb.vec.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto f = Sidecar::read_from_path(fifo);
  ASSERT_FALSE(f.has_value());
  // Unlike a decoding failure, this message and the two below carry no path, so a caller that
  // wants the file named has to add it.
  EXPECT_EQ(f.error().message, "not a regular file");

  const std::string sub = dir.file("g.gdb.vec.dir");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  auto d = Sidecar::read_from_path(sub);
  ASSERT_FALSE(d.has_value());
  // A directory gets the system's own error text instead of the message used for the FIFO. The
  // numbers here and below are the Linux errno values EISDIR and ENOENT.
  EXPECT_EQ(d.error().message, "Is a directory (os error 21)");

  auto m = Sidecar::read_from_path(dir.file("g.gdb.vec.missing"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "No such file or directory (os error 2)");
}

// The file is read field by field through a buffer: large arrays and many small reads across
// buffer boundaries must give what decoding the bytes in memory gives.
TEST(SidecarFile, LargeFileMatchesInMemoryDecode) {
  TempDir dir;
  SidecarSpec s;
  s.dim = 37;
  s.name = "big";
  // Odd ids 1, 3, ... 5999 satisfy the strictly ascending rule.
  for (std::uint32_t i = 0; i < 3000; ++i) s.ids.push_back(2 * i + 1);
  // Multiples of 0.25 between -7 and 243 are exact floats and include no NaN, so comparing the
  // vectors with == further down is reliable.
  for (std::uint32_t i = 0; i < 3000 * 37; ++i) s.vectors.push_back(static_cast<float>(i % 1001) * 0.25f - 7.0f);
  HnswSpec h;
  for (std::uint32_t r = 0; r < 3000; ++r) {
    // The modulo keeps neighbours below the row count, or decoding would refuse them: row 0 gets
    // 1, 7 and 2999. An extra layer on every tenth row makes the row records differ in length, 20
    // bytes against 28, so lists do not fall at a regular stride.
    std::vector<std::vector<std::uint32_t>> layers{{(r + 1) % 3000, (r + 7) % 3000, (r + 2999) % 3000}};
    if (r % 10 == 0) layers.push_back({(r + 10) % 3000});
    h.rows.push_back(layers);
  }
  s.hnsw = h;
  const std::string bytes = encode_sidecar(s);
  // Guards the premise of the test: a file that fitted in one buffer would cross no boundary. The
  // vectors alone take 3000 x 37 x 4 = 444000 bytes, against the 196608 asked for.
  ASSERT_GT(bytes.size(), 3u * 64 * 1024);
  const std::string path = dir.write("g.gdb.vec.big", bytes);
  auto from_file = Sidecar::read_from_path(path);
  auto in_memory = Sidecar::decode(as_bytes(bytes));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(from_file->ids, in_memory->ids);
  EXPECT_EQ(from_file->vectors, in_memory->vectors);
  ASSERT_TRUE(from_file->hnsw.has_value());
  // Samples rows 0, 499, ... 2994. Row 0 is the only one of them with a second layer.
  for (std::uint32_t r = 0; r < 3000; r += 499) {
    // Equal layer counts are required before the inner loop, which uses the count from the file to
    // index the graph decoded in memory.
    ASSERT_EQ(from_file->hnsw->layer_count(r), in_memory->hnsw->layer_count(r));
    for (std::uint32_t l = 0; l < from_file->hnsw->layer_count(r); ++l) {
      auto a = from_file->hnsw->neighbours(r, l);
      auto b = in_memory->hnsw->neighbours(r, l);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }
  }
}

namespace {

// Whether two decoded sidecars hold the same fields, vectors bit for bit and every list.
bool same_sidecar(const Sidecar& a, const Sidecar& b) {
  // The order of the tests matters: the sizes are compared before `memcmp` reads that many bytes
  // from both. Bytes are compared, not floats, because a damaged file can hold a NaN, which
  // differs from itself, and because 0.0 equals -0.0.
  if (a.attr != b.attr || a.dim != b.dim || a.metric != b.metric || a.fingerprint != b.fingerprint ||
      !(a.ids == b.ids) || a.vectors.size() != b.vectors.size() ||
      std::memcmp(a.vectors.bytes(), b.vectors.bytes(), a.vectors.size_bytes()) != 0 ||
      a.hnsw.has_value() != b.hnsw.has_value()) {
    return false;
  }
  // The check above has established that both have a graph or neither does, so testing `a` is
  // enough before dereferencing both.
  if (!a.hnsw) return true;
  const auto& g = *a.hnsw;
  const auto& h = *b.hnsw;
  // Row counts must agree before the loop, and layer counts before the lists are fetched, since
  // the indices taken from one graph are used on the other.
  if (g.header_words() != h.header_words() || g.entry_point() != h.entry_point() || g.row_count() != h.row_count() ||
      g.top_layer() != h.top_layer()) {
    return false;
  }
  for (std::uint32_t r = 0; r < g.row_count(); ++r) {
    if (g.layer_count(r) != h.layer_count(r)) return false;
    for (std::uint32_t l = 0; l < g.layer_count(r); ++l) {
      if (!std::ranges::equal(g.neighbours(r, l), h.neighbours(r, l))) return false;
    }
  }
  return true;
}

}  // namespace

// Reading in place (from bytes kept alive, from the mapped file at every alignment of its arrays,
// and with TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP from a buffer placed to align them) gives the
// verdict of decoding a copy, on every truncation and on every byte damaged.
TEST(SidecarFile, InPlaceRoadsAgreeWithTheCopyOnDamagedFiles) {
  TempDir dir;
  // The arrays start at offsets 37 ("e") to 40 ("embs").
  for (const std::string name : {"e", "em", "emb", "embs"}) {
    SidecarSpec s = base();
    // The name starts at offset 36, so lengths 1 to 4 put the ids at 37 to 40, which is 1, 2, 3
    // and 0 modulo four. The ids take 12 bytes and the vectors 24, so the arrays after them keep
    // the same misalignment.
    s.name = name;
    s.hnsw = HnswSpec{{7, 8, 9}, 2, {{{1, 2}, {2}}, {{0}}, {{0, 1}}}, std::nullopt};
    const std::string good = encode_sidecar(s);
    std::vector<std::pair<std::string, std::string>> variants;
    // The bound is inclusive: the last cut removes nothing, so the undamaged file is among the
    // variants and at least one should be accepted.
    for (std::size_t n = 0; n <= good.size(); ++n) variants.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
    for (std::size_t at = 0; at < good.size(); ++at) {
      // Flips the lowest bit, the highest bit and all bits of a byte. A nonzero mask guarantees
      // that the variant differs from the good file.
      for (unsigned char flip : {0x01, 0x80, 0xff}) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ flip);
        variants.emplace_back("byte " + std::to_string(at) + " ^ " + std::to_string(flip), b);
      }
    }
    std::size_t accepted = 0;
    for (const auto& [what, bytes] : variants) {
      const std::string where = name + ", " + what;
      const auto copied = Sidecar::decode(as_bytes(bytes));
      // The span given to `decode_in_place` must point into the string the keeper owns, not into
      // `bytes`, so that holding the keeper is what keeps the viewed memory valid.
      auto keeper = std::make_shared<const std::string>(bytes);
      const auto in_place = Sidecar::decode_in_place(as_bytes(*keeper), keeper);
      // The path is reused for all variants of a name. The results read from it are destroyed at
      // the end of the iteration, so no mapping from an earlier variant is still in use when the
      // file is written again.
      const std::string path = dir.write("g.gdb.vec." + name, bytes);
      const auto read = Sidecar::read_from_path(path);
      const auto buffered = Sidecar::read_from_path(path, /*map_unaligned=*/false);
      for (const auto& [road, other, prefix] :
           {std::tuple{"in place", &in_place, std::string()}, std::tuple{"file", &read, path + ": "},
            std::tuple{"file, buffered", &buffered, path + ": "}}) {
        // Has to end the test on a mismatch: the branches below dereference `other` or read its
        // error according to what `copied` holds.
        ASSERT_EQ(copied.has_value(), other->has_value()) << where << ", " << road;
        if (copied) {
          EXPECT_TRUE(same_sidecar(*copied, **other)) << where << ", " << road;
        } else {
          EXPECT_EQ(prefix + copied.error().message, other->error().message) << where << ", " << road;
          EXPECT_EQ(copied.error().kind, other->error().kind) << where << ", " << road;
        }
      }
      if (copied) ++accepted;
    }
    // Without an accepted variant the field comparison would not have run, and agreement on
    // refusals alone would pass unnoticed.
    EXPECT_GT(accepted, 0u) << name;
  }
}

// Only names are compared; these paths need not exist. The candidate's file name must begin with
// the database's file name plus ".vec.", and the rest, dots included, is the attribute. An empty
// rest gives none, although decoding accepts an empty name inside a file. A byte that is not UTF-8
// becomes U+FFFD here, where decoding refuses it.
TEST(SidecarDiscovery, AttributeFromFileName) {
  struct Case {
    std::string db, candidate;
    std::optional<std::string> attr;
  };
  const Case cases[] = {
      {"/d/g.gdb", "/d/g.gdb.vec.emb", "emb"},
      {"/d/g.gdb", "/d/g.gdb.vec.a.b", "a.b"},
      {"/d/g.gdb", "/d/g.gdb.vec.", std::nullopt},
      {"/d/g.gdb", "/d/g.gdb.vector", std::nullopt},
      {"/d/g.gdb", "/d/h.gdb.vec.emb", std::nullopt},
      {"/d/g.gdb", "/d/xg.gdb.vec.emb", std::nullopt},
      {"g.gdb", "./g.gdb.vec.emb", "emb"},
      {"/d/g.gdb", "/d/", std::nullopt},
      {"/d/g.gdb", "/d/g.gdb.vec.\xff" "x", "\xEF\xBF\xBD" "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sidecar::attr_from_path(c.db, c.candidate), c.attr) << c.candidate;
  }
}

TEST(SidecarDiscovery, SortedByAttribute) {
  TempDir dir;
  for (const char* name : {"g.gdb.vec.zeta", "g.gdb.vec.alpha", "g.gdb.vec.", "g.gdb.vector", "g.gdb",
                           "other.gdb.vec.beta", "g.gdb.vec.a.b"}) {
    // One byte is no valid sidecar, so the listing below also shows that discovery does not decode
    // what it finds.
    dir.write(name, "x");
  }
  ASSERT_EQ(::mkdir(dir.file("g.gdb.vec.mid").c_str(), 0777), 0);  // the kind is not looked at here
  using Pair = std::pair<std::string, std::string>;
  // The order is by the bytes of the attribute: "a.b" precedes "alpha" because '.' sorts before
  // 'l'. The files were created in another order.
  EXPECT_EQ(Sidecar::discover(dir.file("g.gdb")),
            (std::vector<Pair>{{"a.b", dir.file("g.gdb.vec.a.b")},
                               {"alpha", dir.file("g.gdb.vec.alpha")},
                               {"mid", dir.file("g.gdb.vec.mid")},
                               {"zeta", dir.file("g.gdb.vec.zeta")}}));
  // A directory that cannot be found gives an empty list, not an error.
  EXPECT_TRUE(Sidecar::discover(dir.file("missing/g.gdb")).empty());
}

TEST(SidecarFingerprint, FnvOverTheTwoCounts) {
  // FNV-1a 64 of sixteen zero bytes, and of (3, 2) as two little-endian u64.
  EXPECT_EQ(torvel::vector::graph_fingerprint(0, 0), 0x88201fb960ff6465ULL);
  // Recomputes the hash independently of the tested function. FNV-1a xors the byte in before
  // multiplying, and the product wraps modulo 2^64, which unsigned arithmetic guarantees.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(torvel::vector::graph_fingerprint(3, 2), h);
  // The counts are hashed in sequence, so swapping them must change the result; a sum or xor of
  // the two would not notice.
  EXPECT_NE(torvel::vector::graph_fingerprint(3, 2), torvel::vector::graph_fingerprint(2, 3));
}
