// What the two bag-of-cells targets check: every error is one of the reader's own texts, and a
// bag that reads writes back to a bag with the same root, whose bytes then stay the same.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ton/boc.hpp"

namespace vorlen::fuzz {

inline bool ends_with_number_between(std::string_view text, std::string_view head, std::string_view tail) {
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size()) {
        return false;
    }
    const std::string_view number = text.substr(head.size(), text.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

inline bool is_boc_parse_text(std::string_view text) {
    for (std::string_view fixed : {"the bag of cells is cut short", "not a bag of cells", "bad bag of cells header",
                                   "a bag with absent cells is not supported", "bad root index",
                                   "the bag of cells is damaged (wrong CRC-32C)",
                                   "unexpected bytes after the bag of cells", "exotic cells are not supported",
                                   "cells with a level are not supported", "bad cell padding",
                                   "bad reference in the bag of cells", "unexpected bytes in the bag of cells",
                                   "the cells are nested too deeply"}) {
        if (text == fixed) return true;
    }
    return ends_with_number_between(text, "a bag of ", " cells is not supported") ||
           ends_with_number_between(text, "a bag with ", " roots is not supported") ||
           ends_with_number_between(text, "a cell with ", " references");
}

inline void check_boc_round_trip(const ton::CellRef& root) {
    const Bytes bytes = ton::boc_serialize(root);
    auto again = ton::boc_parse(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK((*again)->hash() == root->hash());
    FUZZ_CHECK(ton::boc_serialize(*again) == bytes);
}

}  // namespace vorlen::fuzz
