set(BENCH_LIBS quorvell_crypto quorvell_core)
