# Starts the host program and a bare Qt window as child processes, alternately,
# and compares start to first paint and idle resident memory.
add_executable(bare_window bare_window.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets)
quorvell_warnings(bare_window)
add_dependencies(${target} bare_window Quorvell)
target_compile_definitions(${target} PRIVATE QUORVELL_HOST_BINARY="$<TARGET_FILE:Quorvell>"
  QUORVELL_BARE_WINDOW_BINARY="$<TARGET_FILE:bare_window>")
# The controller makes the store of a profile with events (see the source).
set(BENCH_LIBS quorvell_app Qt6::Gui)
