# The controller over a real store with a local session manager; no servers.
set(BENCH_LIBS quorvell_app quorvell_test_runtime)
