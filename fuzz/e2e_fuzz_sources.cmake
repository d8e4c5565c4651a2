# Shared by the end-to-end fuzz targets (payload, payload events, ratchet
# wire): the crypto, models and wire sources plus the core helpers they use.
set(_app ${QUORVELL_APP_SOURCE_DIR})
file(GLOB _e2e_sources ${_app}/crypto/*.cpp ${_app}/models/*.cpp)
target_sources(${target} PRIVATE ${_e2e_sources}
  ${_app}/core/json.cpp ${_app}/core/base64.cpp ${_app}/core/secret.cpp
  ${_app}/ratchet/wire_v3.cpp ${_app}/ratchet/wire_v1.cpp ${_app}/ratchet/session_v1.cpp
  ${_app}/ratchet/double_ratchet_v3.cpp)
target_include_directories(${target} PRIVATE ${_app})
target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
set(FUZZ_LIBS Qt6::Core PkgConfig::SODIUM OpenSSL::Crypto nlohmann_json::nlohmann_json)
