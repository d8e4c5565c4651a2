set(BENCH_LIBS quorvell_reliability)
