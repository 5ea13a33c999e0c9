// Helpers shared by the triple-index tests: reading an index back as canonical tuples through
// its own iterators, and building both representations from one tuple list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ltj/iterator.h"
#include "runtime/ltj/triple_index.h"

namespace torvel::testing {

using runtime::ltj::BuildOptions;
using runtime::ltj::LtjIterator;
using runtime::ltj::SpoPos;
using runtime::ltj::Term;
using runtime::ltj::TripleIndex;
using runtime::ltj::TriplePattern;
using runtime::ltj::Tuple;

inline TriplePattern all_vars() { return TriplePattern(Term::var(0), Term::var(1), Term::var(2)); }

// Every (s, l, t, e) of the index, walked S, P, O through an iterator; ascending.
inline std::vector<Tuple> tuples_of(const TripleIndex& index) {
  std::vector<Tuple> out;
  LtjIterator it = LtjIterator::make(all_vars(), index);
  for (std::uint32_t s : it.seek_all(SpoPos::S)) {
    it.down(SpoPos::S, s);
    for (std::uint32_t p : it.seek_all(SpoPos::P)) {
      it.down(SpoPos::P, p);
      for (std::uint32_t o : it.seek_all(SpoPos::O)) {
        it.down(SpoPos::O, o);
        for (std::uint32_t e : it.current_eids_all()) out.push_back(Tuple{{s, p, o, e}});
        it.up();
      }
      it.up();
    }
    it.up();
  }
  return out;
}

inline std::vector<Tuple> sorted(std::vector<Tuple> v) {
  std::sort(v.begin(), v.end());
  return v;
}

inline TripleIndex build(std::vector<Tuple> tuples, bool compact, std::vector<std::string> labels = {}) {
  return TripleIndex::from_tuples(std::move(tuples), std::move(labels), BuildOptions{compact});
}

}  // namespace torvel::testing
