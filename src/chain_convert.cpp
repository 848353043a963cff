/*
 * Refuses to convert older chain files: the conversion step returns an error and leaves the chain
 * untouched.
 */
#include "chain_open.hpp"

namespace vorlen {

Result<void> apply_older_records(Chain& chain, OpenWork& work, const OpenProgress& progress) {
    (void)chain;
    (void)work;
    (void)progress;
    return fail("converting older chain files is not built yet");
}

void report_converted_file(Chain& chain) { (void)chain; }

}  // namespace vorlen
