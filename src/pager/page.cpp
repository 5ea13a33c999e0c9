/*
 * Gives page types their printable names and builds the image a newly added page starts with.
 */
#include "pager/page.h"

namespace torvel::pager {

std::string_view page_type_name(PageType t) {
  switch (t) {
    case PageType::FileHeader: return "FileHeader";
    case PageType::NodeData: return "NodeData";
    case PageType::EdgeData: return "EdgeData";
    case PageType::Adjacency: return "Adjacency";
    case PageType::LabelIndex: return "LabelIndex";
    case PageType::StringTable: return "StringTable";
    case PageType::Overflow: return "Overflow";
    case PageType::Free: return "Free";
    case PageType::Catalog: return "Catalog";
    case PageType::SecondaryIndex: return "SecondaryIndex";
    case PageType::NameTable: return "NameTable";
  }
  // Reached only by a value outside the enumerators.
  return "Free";
}

Page fresh_page() {
  Page p{};
  p[0] = static_cast<std::uint8_t>(PageType::Free);
  // 4096 is 0x1000, so bytes 4 and 5 become 0x00 and 0x10, the pair Pager::allocate_page checks.
  put_u16(p, 4, static_cast<std::uint16_t>(kPageSize));
  return p;
}

}  // namespace torvel::pager
