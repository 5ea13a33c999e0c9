// What an import read from each source beyond the graph itself: the rows it left out, which the
// importers drop by design (files and callers rely on that), and the label and property names
// the source gives, which a caller can check against the query language. Plain data, counted
// as the rows go by; the layers above turn it into words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvel::model {

struct SourceReport {
  // What was left out, by cause.
  enum class Loss : std::uint8_t {
    NodeWithoutId,      // a node row whose id cell is missing or empty
    RepeatedNodeId,     // CSV: a row naming a node again (its cells are ignored); JSON: a later
                        // node with an earlier node's id (edges attach to the later one)
    UnknownEndpoint,    // an edge row whose source or target is no node
    UnfitCell,          // a cell that does not fit its column's type
    OneFieldHeader,     // a header of one field: an edge file is skipped whole
  };
  static constexpr std::size_t kLosses = 5;

  struct Tally {
    std::uint64_t count = 0;
    std::uint64_t first = 0;  // where the first one stands (see `by_element`)
  };

  std::string source;       // the file's path as the importer opened it; empty for a text
  bool by_element = false;  // positions are indexes into the "nodes" array, not line numbers
  bool skipped = false;     // the whole source was left out
  std::array<Tally, kLosses> losses{};
  std::vector<std::string> labels;  // distinct label names, in first-seen order
  std::vector<std::string> keys;    // distinct property names, in first-seen order

  // Counts `n` more of a loss found at `where`.
  void count(Loss loss, std::uint64_t where, std::uint64_t n = 1) {
    Tally& t = losses[static_cast<std::size_t>(loss)];
    if (t.count == 0) t.first = where;
    t.count += n;
  }
  const Tally& tally(Loss loss) const { return losses[static_cast<std::size_t>(loss)]; }
  bool lost_anything() const {
    for (const Tally& t : losses) {
      if (t.count != 0) return true;
    }
    return false;
  }
};

// One entry per source read, in reading order.
using ImportReport = std::vector<SourceReport>;

}  // namespace torvel::model
