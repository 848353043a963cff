# Libraries that modules of src/ need beyond fmt and libsodium. Each later module adds its own here.
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(vorlen PUBLIC OpenSSL::Crypto)
