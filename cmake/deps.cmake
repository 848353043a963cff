# Libraries that modules of src/ need beyond fmt and libsodium. Each later module adds its own here.
# Ristretto255 group arithmetic (src/group); the target puts decaf.h on the include path.
find_package(Decaf REQUIRED)
target_link_libraries(vorlen PUBLIC decaf)
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(vorlen PUBLIC OpenSSL::Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(vorlen PUBLIC nlohmann_json::nlohmann_json)

# HTTPS: OpenSSL's TLS client, with the root certificates compiled into the library.
target_link_libraries(vorlen PUBLIC OpenSSL::SSL)
include(${CMAKE_SOURCE_DIR}/cmake/built_in_roots.cmake)
# Hooks that only tests may call (an extra trusted root); never part of a release build.
option(VORLEN_TEST_HOOKS "Compile the hooks that only tests use" OFF)
if(VORLEN_TEST_HOOKS)
  target_compile_definitions(vorlen PUBLIC VORLEN_TEST_HOOKS)
endif()
