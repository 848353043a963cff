# Libraries that modules of src/ need beyond fmt and libsodium. Each later module adds its own here.
# Ristretto255 group arithmetic (src/group); the target puts decaf.h on the include path.
find_package(Decaf REQUIRED)
target_link_libraries(vorlen PUBLIC decaf)
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(vorlen PUBLIC OpenSSL::Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(vorlen PUBLIC nlohmann_json::nlohmann_json)
# Unicode properties and case mapping for recovery phrases and pasted texts (src/unicode, src/keys).
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(vorlen PUBLIC ICU::uc)
# Standalone Asio (header-only) for the asynchronous run time of the Tor side.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_include_directories(vorlen SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorlen PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorlen PUBLIC Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # This Asio release looks for clang's old experimental coroutines and misses the standard ones.
  target_compile_definitions(vorlen PUBLIC ASIO_HAS_CO_AWAIT=1)
endif()

# HTTPS: OpenSSL's TLS client, with the root certificates compiled into the library.
target_link_libraries(vorlen PUBLIC OpenSSL::SSL)
include(${CMAKE_SOURCE_DIR}/cmake/built_in_roots.cmake)
# Hooks that only tests may call (an extra trusted root); never part of a release build.
option(VORLEN_TEST_HOOKS "Compile the hooks that only tests use" OFF)
if(VORLEN_TEST_HOOKS)
  target_compile_definitions(vorlen PUBLIC VORLEN_TEST_HOOKS)
endif()
# Argon2id for the wallet file's key (src/wallet_file).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
target_link_libraries(vorlen PUBLIC PkgConfig::ARGON2)
