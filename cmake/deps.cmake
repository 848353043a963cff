# The external libraries of the layers in src/; CMakeLists.txt links each layer to what it uses.
# Ristretto255 group arithmetic (crypto/group); the target puts decaf.h on the include path.
find_package(Decaf REQUIRED)
# SHA3/SHAKE and PBKDF2 (crypto), TLS (net/tls).
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Unicode properties and case mapping for recovery phrases and pasted texts (util/unicode, ledger/keys).
find_package(ICU 72 REQUIRED COMPONENTS uc)
# Argon2id for the wallet file's key (wallet/wallet_file).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# Standalone Asio (header-only) for the asynchronous run time of the Tor side.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vorlen_asio INTERFACE)
target_include_directories(vorlen_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorlen_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorlen_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # This Asio release looks for clang's old experimental coroutines and misses the standard ones.
  target_compile_definitions(vorlen_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

# RandomX proof of work (chain/pow), light mode only. Debian's package ships no CMake or pkg-config
# file.
find_library(RANDOMX_LIBRARY randomx REQUIRED)
find_path(RANDOMX_INCLUDE_DIR randomx.h REQUIRED)
add_library(vorlen_randomx INTERFACE)
target_include_directories(vorlen_randomx SYSTEM INTERFACE ${RANDOMX_INCLUDE_DIR})
target_link_libraries(vorlen_randomx INTERFACE ${RANDOMX_LIBRARY})

# Hooks that only tests may call (an extra trusted root); never part of a release build.
option(VORLEN_TEST_HOOKS "Compile the hooks that only tests use" OFF)
if(VORLEN_TEST_HOOKS)
  add_compile_definitions(VORLEN_TEST_HOOKS)
endif()
