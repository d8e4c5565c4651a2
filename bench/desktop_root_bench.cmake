# The selector hub over fake conversations, in virtual time.
set(BENCH_LIBS quorvell_desktop_root quorvell_test_runtime)
