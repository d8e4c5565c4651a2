# The two-device harness of the session tests: runtimes with real stores.
set(BENCH_LIBS quorvell_sessions quorvell_test_runtime)
