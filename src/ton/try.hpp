// The early return of the cell builders and readers: a failed Result's error leaves the function
// that evaluated `expression`, whatever that function's own Result holds.
#pragma once

#include <expected>
#include <utility>

#define VORLEN_TRY(expression)                                      \
    do {                                                            \
        if (auto vorlen_done = (expression); !vorlen_done) {        \
            return std::unexpected(std::move(vorlen_done.error())); \
        }                                                           \
    } while (0)
