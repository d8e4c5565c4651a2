# The attachment formats beside a bare libsodium loop over the same chunks,
# the photo scrubber, and the link-preview fetcher against the loopback
# test server.
set(BENCH_LIBS quorvell_media quorvell_test_servers Qt6::Gui)
