# The relay client against the fake relay on the loopback kit, with a real store.
set(BENCH_LIBS quorvell_transport quorvell_delivery quorvell_inbound quorvell_test_runtime quorvell_fake_servers)
