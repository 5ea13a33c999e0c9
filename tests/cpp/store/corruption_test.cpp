// Damaged copies of a small database, read through every reader: each must give an error or
// a valid answer, never a crash, a hang or a read outside its buffer (run under ASan).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "pager/temp_dir.h"
#include "store/io.h"
#include "store/read_all.h"

using namespace torvel::store;
using torvel::model::MemoryGraphStore;
using torvel::model::PropertyMap;
using torvel::model::Value;
using torvel::testing::read_all;
using torvel::testing::read_file;
using torvel::testing::TempDir;
using torvel::testing::write_file;

namespace {

// Builds a graph that makes the file use many kinds of record, since damage only tests code whose
// data is present. The vectors run in parallel: entry i of each one describes node i or edge i,
// and src and tgt hold node indexes.
MemoryGraphStore small_graph() {
  std::vector<std::string> node_names, edge_names;
  std::vector<torvel::model::LabelSet> node_labels, edge_labels;
  std::vector<PropertyMap> node_props, edge_props;
  std::vector<std::uint32_t> src, tgt;
  std::vector<bool> directed;
  const std::string names[] = {"Person", "City", "Thing"};
  for (int i = 0; i < 200; ++i) {
    node_names.push_back("n" + std::to_string(i));
    node_labels.push_back(torvel::model::LabelSet{names[i % 3]});
    PropertyMap p;
    p["i"] = Value(i);
    p["s"] = Value("text " + std::to_string(i % 17));
    // Nodes 0, 40, 80, 120 and 160 get strings of 5000 to 5160 bytes, each longer than a 4096-byte
    // page.
    if (i % 40 == 0) p["long"] = Value(std::string(5000 + i, 'q'));
    if (i % 7 == 0) {
      // A list inside a record, with a null in it, so that nested values are read from damaged
      // bytes too.
      torvel::model::ValueRecord r;
      r["a"] = Value(torvel::model::ValueList{Value(1.5), Value(), Value("x")});
      p["rec"] = Value(std::move(r));
    }
    node_props.push_back(std::move(p));
  }
  for (int e = 0; e < 250; ++e) {
    edge_names.push_back("e" + std::to_string(e));
    edge_labels.push_back(torvel::model::LabelSet{e % 2 ? "KNOWS" : "IN"});
    PropertyMap p;
    p["w"] = Value(e % 5 == 0);
    edge_props.push_back(std::move(p));
    // 250 edges over 200 nodes: edges 200 to 249 start again at nodes 0 to 49, giving those two
    // outgoing ends. Every fourth edge is undirected.
    src.push_back(static_cast<std::uint32_t>(e % 200));
    tgt.push_back(static_cast<std::uint32_t>((e * 13) % 200));
    directed.push_back(e % 4 != 0);
  }
  return MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels), std::move(node_props),
                                    std::move(edge_names), std::move(edge_labels), std::move(edge_props),
                                    std::move(src), std::move(tgt), std::move(directed))
      .value();
}

class Corruption : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.file("good.gdb");
    ASSERT_TRUE(save_graph(small_graph(), path).has_value());
    good_ = read_file(path);
    // The undamaged file must read, or the errors expected below would prove nothing.
    ASSERT_TRUE(read_all(path).has_value());
    damaged_ = dir_.file("damaged.gdb");
    write_file(damaged_, good_);
    // Stays open for the whole test so that single bytes can be patched in place; rewriting the
    // file for each of thousands of reads would be slow.
    fd_ = ::open(damaged_.c_str(), O_WRONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // Changes one byte of the damaged copy, reads it whole, and puts the byte back.
  void read_with_byte(std::size_t at, std::uint8_t value) {
    // The result of the read is dropped because both an error and an answer are allowed. Restoring
    // the byte from good_ keeps damage from piling up, so a crash points to one byte.
    ASSERT_EQ(::pwrite(fd_, &value, 1, static_cast<off_t>(at)), 1);
    (void)read_all(damaged_);
    ASSERT_EQ(::pwrite(fd_, &good_[at], 1, static_cast<off_t>(at)), 1);
  }

  TempDir dir_;
  std::vector<unsigned char> good_;
  std::string damaged_;
  int fd_ = -1;
};

}  // namespace

TEST_F(Corruption, TruncatedAtEveryPage) {
  const std::size_t pages = good_.size() / 4096;
  ASSERT_GT(pages, 20u);
  for (std::size_t k = 0; k < pages; ++k) {
    // 0 cuts on a page boundary, where the size looks regular and only the missing pages give it
    // away; 100 leaves part of a page. With k = 0 these are an empty file and a 100-byte one.
    for (std::size_t extra : {std::size_t{0}, std::size_t{100}}) {
      const std::string path = dir_.file("cut");
      write_file(path, std::vector<unsigned char>(good_.begin(), good_.begin() + k * 4096 + extra));
      auto r = read_all(path);
      EXPECT_FALSE(r.has_value()) << "cut at page " << k << " + " << extra;
    }
  }
}

TEST_F(Corruption, FlippedBytesInEveryPage) {
  const std::size_t pages = good_.size() / 4096;
  const std::uint8_t values[] = {0xFF, 0x00, 0x01, 0x80, 0x7F, 0x10};
  std::size_t n = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    for (std::size_t off = 0; off < 4096; ++off) {
      // Page headers, counts and the first entries; the last cells; a sample between.
      if (off >= 48 && off < 4048 && off % 61 != 0) continue;
      // 162 bytes are tried per page: 48 at each end and the 66 multiples of 61 from 61 to 4026.
      // The counter runs on across pages, and 162 is a multiple of 6, so a given offset gets the
      // same value in each page.
      const std::uint8_t v = values[n++ % std::size(values)];
      // Where the byte already holds the value, its complement is written instead (0x00 becomes
      // 0xFF), so each read sees a real change.
      read_with_byte(p * 4096 + off, v == good_[p * 4096 + off] ? static_cast<std::uint8_t>(~v) : v);
    }
  }
}

TEST_F(Corruption, RandomGarbageWords) {
  // The fixed seed makes a failing position repeatable from run to run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 1200; ++i) {
    // The bound keeps all four bytes inside the file, so the write never makes it longer.
    // Positions are not aligned: a word may straddle two fields or two pages.
    const std::size_t at = rng() % (good_.size() - 4);
    const std::uint32_t word = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(::pwrite(fd_, &word, 4, static_cast<off_t>(at)), 4);
    (void)read_all(damaged_);
    ASSERT_EQ(::pwrite(fd_, &good_[at], 4, static_cast<off_t>(at)), 4);
  }
}
