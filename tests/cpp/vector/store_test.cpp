// VectorStore: which sidecars of a directory become attributes, the warning of every one that
// does not, and what survives a save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vector/sidecar_writer.h"
#include "vector/store.h"

using torvel::testing::complete_hnsw;
using torvel::testing::encode_sidecar;
using torvel::testing::SidecarSpec;
using torvel::testing::TempDir;
using torvel::vector::VectorStore;

namespace {

// Passed to open() as the graph's fingerprint and written into each good() sidecar. The expected
// warnings spell it out as 0xabc, so a new value here must be changed in those strings too.
constexpr std::uint64_t kGraph = 0xabc;

// A sidecar that loads when its file is named for the same attribute: nodes 0 and 2, two floats
// each, no hnsw part.
SidecarSpec good(const std::string& name) { return torvel::testing::two_rows(name, kGraph); }

}  // namespace

// One directory holds all the cases, so this also shows that a bad sidecar does not stop the ones
// after it from loading.
TEST(VectorStoreOpen, SkipsEveryUnusableSidecarWithItsWarning) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  struct Case {
    std::string attr;
    std::string bytes;  // empty: a FIFO
    std::string warning;  // with {p} for the sidecar's path; empty: loaded
  };
  // Starts from a valid sidecar and applies one change before encoding, so a case fails for the
  // reason it names. The attr given here goes inside the file and may differ from the file's own
  // suffix, as in c_both and d_named.
  const auto with = [](const std::string& attr, auto change) {
    SidecarSpec s = good(attr);
    change(s);
    return encode_sidecar(s);
  };
  // Keep the cases in ascending order of attr, since warnings and attributes are compared in
  // order. Offsets in the messages follow the encoded layout: f_cut ends after magic, version, dim
  // and count (8+4+4+4 = 20), just before the metric byte. In g_size the fixed fields take 36
  // bytes and the name 6, so three ids end at 42+12 = 54; three rows of two floats need 24 bytes,
  // but the 66-byte file has 12 left.
  const Case cases[] = {
      {"a_ok", with("a_ok", [](SidecarSpec&) {}), ""},
      {"b_stale", with("b_stale", [](SidecarSpec& s) { s.fingerprint = 0x1f; }),
       "vector sidecar `{p}` was built for a different graph (fingerprint 0x1f vs 0xabc); skipping. Rebuild it "
       "with marloft."},
      // Both the fingerprint and the name are wrong: only the fingerprint is reported.
      {"c_both", with("other", [](SidecarSpec& s) { s.fingerprint = 0; }),
       "vector sidecar `{p}` was built for a different graph (fingerprint 0x0 vs 0xabc); skipping. Rebuild it with "
       "marloft."},
      {"d_named", with("other", [](SidecarSpec&) {}),
       "vector sidecar `{p}` declares attribute `other` but is named for `d_named`; skipping."},
      {"e_dup", with("e_dup", [](SidecarSpec& s) { s.ids = {1, 1}; }),
       "vector sidecar `{p}`: {p}: sidecar ids must be strictly ascending"},
      {"f_cut", with("f_cut", [](SidecarSpec&) {}).substr(0, 20),
       "vector sidecar `{p}`: {p}: truncated sidecar: wanted 1 bytes at offset 20, 0 left"},
      // The header declares three rows; the file holds two (the third id is read from the vectors).
      {"g_size", with("g_size", [](SidecarSpec& s) { s.count = 3; }),
       "vector sidecar `{p}`: {p}: truncated sidecar: wanted 24 bytes at offset 54, 12 left"},
      {"h_entry", with("h_entry", [](SidecarSpec& s) { s.hnsw = complete_hnsw(2, 2); }),
       "vector sidecar `{p}`: {p}: hnsw entry point 2 out of range (count 2)"},
      {"i_fifo", "", "vector sidecar `{p}`: not a regular file"},
      {"j_ok", with("j_ok", [](SidecarSpec& s) { s.hnsw = complete_hnsw(2, 1); }), ""},
  };
  std::vector<std::string> want_warnings;
  for (const Case& c : cases) {
    const std::string path = dir.file("g.gdb.vec." + c.attr);
    if (c.bytes.empty()) {
      // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
      // so the type has to be noticed before any blocking open.
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else {
      dir.write("g.gdb.vec." + c.attr, c.bytes);
    }
    std::string w = c.warning;
    // Replaces every placeholder, since decode errors carry the path twice. The search restarts
    // from the front each time, so the path itself must not contain {p} or the loop would not end.
    for (std::size_t at; (at = w.find("{p}")) != std::string::npos;) w.replace(at, 3, path);
    if (!w.empty()) want_warnings.push_back(w);
  }
  const VectorStore store = VectorStore::open(db, kGraph);
  EXPECT_EQ(store.warnings(), want_warnings);
  EXPECT_EQ(store.attrs(), (std::vector<std::string>{"a_ok", "j_ok"}));
  EXPECT_TRUE(store.enabled());
  ASSERT_NE(store.find("a_ok"), nullptr);
  // The argument is a node id, not a position: ids are {0, 2}, so node 2 is the second row, and
  // its size is the dimension.
  EXPECT_EQ(store.find("a_ok")->row(2)->size(), 2u);
  // The entry point is 1 because the writer's default is 0, which would not show that the field
  // was read.
  EXPECT_EQ(store.find("j_ok")->hnsw()->entry_point(), 1u);
  EXPECT_EQ(store.find("b_stale"), nullptr);
  EXPECT_EQ(store.find("missing"), nullptr);
}

// A file name that is not UTF-8 is shown, and read as an attribute, with U+FFFD in place of the
// bad byte; the file itself is still found and read.
TEST(VectorStoreOpen, FileNameNotUtf8) {
  TempDir dir;
  // The name inside the sidecar is already the replaced form, EF BF BD being U+FFFD in UTF-8, so
  // it matches the attribute read from the file name.
  dir.write("g.gdb.vec.\xff" "x", encode_sidecar(good("\xEF\xBF\xBD" "x")));
  // Three bytes do not even cover the 8-byte magic, so decoding stops at offset 0 and the
  // differing inner name is not what gets reported.
  dir.write("g.gdb.vec.\xfe" "y", encode_sidecar(good("y")).substr(0, 3));
  const VectorStore store = VectorStore::open(dir.file("g.gdb"), kGraph);
  const std::string cut = dir.file("g.gdb.vec.\xEF\xBF\xBD" "y");
  EXPECT_EQ(store.warnings(), (std::vector<std::string>{"vector sidecar `" + cut + "`: " + cut +
                                                        ": truncated sidecar: wanted 8 bytes at offset 0, 3 left"}));
  EXPECT_NE(store.find("\xEF\xBF\xBD" "x"), nullptr);
}

TEST(VectorStoreOpen, DisabledFindsNothing) {
  TempDir dir;
  dir.write("g.gdb.vec.emb", encode_sidecar(good("emb")));
  VectorStore store = VectorStore::open(dir.file("g.gdb"), kGraph);
  // Shows that the sidecar did load, so the null below can only come from switching the store off.
  ASSERT_NE(store.find("emb"), nullptr);
  store.set_enabled(false);
  EXPECT_EQ(store.find("emb"), nullptr);
  // Disabling hides vectors from find() but does not drop them: the attribute is still listed.
  EXPECT_EQ(store.attrs(), (std::vector<std::string>{"emb"}));
  // A store made without a database file finds nothing either.
  EXPECT_EQ(VectorStore().find("emb"), nullptr);
  EXPECT_FALSE(VectorStore().enabled());
}

// Each block opens a fresh store because retain_for can drop attributes. Its first argument is the
// fingerprint to compare with, and its second tells whether nodes were renumbered.
TEST(VectorStoreOpen, RetainAfterSave) {
  TempDir dir;
  dir.write("g.gdb.vec.a", encode_sidecar(good("a")));
  dir.write("g.gdb.vec.b", encode_sidecar(good("b")));
  const std::string a = dir.file("g.gdb.vec.a"), b = dir.file("g.gdb.vec.b");
  {
    VectorStore store = VectorStore::open(dir.file("g.gdb"), kGraph);
    EXPECT_TRUE(store.retain_for(kGraph, false).empty());
    EXPECT_EQ(store.attrs(), (std::vector<std::string>{"a", "b"}));
  }
  {
    VectorStore store = VectorStore::open(dir.file("g.gdb"), kGraph);
    // The warning gives the sidecar's fingerprint first and the new one second, with one warning
    // for each dropped attribute in attribute order.
    EXPECT_EQ(store.retain_for(0x5, false),
              (std::vector<std::string>{
                  "vector sidecar `" + a + "` was built for a different graph (fingerprint 0xabc vs 0x5); skipping. "
                                           "Rebuild it with marloft.",
                  "vector sidecar `" + b + "` was built for a different graph (fingerprint 0xabc vs 0x5); skipping. "
                                           "Rebuild it with marloft."}));
    EXPECT_TRUE(store.attrs().empty());
  }
  {
    VectorStore store = VectorStore::open(dir.file("g.gdb"), kGraph);
    // Renumbering drops the sets even though the fingerprint still matches, because their ids
    // refer to the old node numbers.
    const auto w = store.retain_for(kGraph, true);
    // Must stop the test on a mismatch, since w[0] is read next.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "vector sidecar `" + a +
                        "` was built before nodes were deleted and the others renumbered; skipping. Rebuild it with "
                        "marloft.");
    EXPECT_EQ(store.find("a"), nullptr);
  }
}
