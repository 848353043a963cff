# Writes OUTPUT, a C++ source whose function vorlen::embedded::FUNCTION() returns the bytes of
# INPUT (shown as NAME in the generated comment). Run by vorlen_embed_file (cmake/embed_file.cmake).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  # An empty array is not valid C++; keep one NUL byte that the size leaves out.
  set(array "0x00,")
else()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${hex}")
  # Sixteen bytes per source line.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" array "${array}")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${NAME}; do not edit.
#include <cstddef>
#include <string_view>

namespace vorlen::embedded {
std::string_view ${FUNCTION}();
namespace {
const unsigned char k_${FUNCTION}[] = {
${array}
};
}  // namespace
std::string_view ${FUNCTION}() {
    return {reinterpret_cast<const char*>(k_${FUNCTION}), std::size_t{${size}}};
}
}  // namespace vorlen::embedded
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
