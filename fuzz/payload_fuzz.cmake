# The decoders are compiled straight into the target with only the core files
# they use, so a fuzz build does not depend on the rest of the application.
include(${CMAKE_CURRENT_LIST_DIR}/e2e_fuzz_sources.cmake)
