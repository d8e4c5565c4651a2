# A new install's registration up to its running relay session, against the
# fake key server and relay on loopback sockets.
set(BENCH_LIBS quorvell_app quorvell_test_runtime quorvell_test_servers quorvell_fake_servers)
