# Libraries that modules of src/ need beyond fmt and libsodium. Each later module adds its own here.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(vorlen PUBLIC nlohmann_json::nlohmann_json)
