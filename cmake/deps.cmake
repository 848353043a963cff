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
# Argon2id for the wallet file's key (src/wallet_file).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
target_link_libraries(vorlen PUBLIC PkgConfig::ARGON2)
