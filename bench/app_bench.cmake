# The controller against the loopback fakes with a real store and the
# transport library in the process (found by name as in the host program), so
# the local proxy runs and carries the relay session.
set(BENCH_LIBS quorvell_app quorvell_test_runtime quorvell_test_servers quorvell_fake_servers quorvell_transport_ffi
  ${CMAKE_DL_LIBS})
target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
