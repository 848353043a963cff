# Writes OUTPUT, a C++ source holding the PEM certificates of ROOTS_DIR/*.crt (sorted by file name,
# concatenated) as a byte array, and the number of certificates in it.
file(GLOB inputs ${ROOTS_DIR}/*.crt)
list(SORT inputs)
if(NOT inputs)
  message(FATAL_ERROR "No root certificates in ${ROOTS_DIR}")
endif()
set(hex "")
set(count 0)
foreach(input IN LISTS inputs)
  file(READ ${input} text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${text}")
  list(LENGTH begins found)
  math(EXPR count "${count} + ${found}")
  file(READ ${input} bytes HEX)
  string(APPEND hex "${bytes}")
  # Keep every file's last line apart from the next file's first.
  if(NOT bytes MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
endforeach()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${hex}")
# One PEM line per source line.
string(REPLACE "0x0a," "0x0a,\n" array "${array}")
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${ROOTS_DIR}; do not edit.
#include <cstddef>

namespace vorlen::built_in_roots {
extern const unsigned char kPem[];
extern const std::size_t kPemSize;
extern const std::size_t kCount;
const unsigned char kPem[] = {
${array}
};
const std::size_t kPemSize = ${size};
const std::size_t kCount = ${count};
}  // namespace vorlen::built_in_roots
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
