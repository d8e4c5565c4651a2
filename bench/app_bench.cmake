# The controller against the loopback fakes with a real store; traffic goes
# direct (the transport library is not in the process, so no local proxy).
set(BENCH_LIBS quorvell_app quorvell_test_runtime quorvell_test_servers quorvell_fake_servers)
