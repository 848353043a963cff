// One check for every binary record reader: a success re-encodes byte for byte to the prefix it
// consumed, and the record's size function agrees with that length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "ledger/tx.hpp"

template <class Decode, class Encode, class Size>
int check_record_reader(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode,
                        Size size_of) {
    vorlen::ByteCursor cursor({data, size});
    auto record = decode(cursor);
    if (!record) {
        FUZZ_CHECK(!record.error().full_text().empty());
        FUZZ_CHECK(cursor.position() <= size);
        return 0;
    }
    const vorlen::Bytes again = encode(*record);
    FUZZ_CHECK(again.size() == cursor.position());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
    FUZZ_CHECK(size_of(*record) == again.size());
    return 0;
}
