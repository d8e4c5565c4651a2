# The controller's send path against the fake key server and relay, with
# real stores and real sessions.
set(BENCH_LIBS quorvell_app quorvell_test_runtime quorvell_test_servers quorvell_fake_servers)
