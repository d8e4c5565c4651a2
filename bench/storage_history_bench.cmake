set(BENCH_LIBS quorvell_storage)
