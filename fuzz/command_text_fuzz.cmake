set(FUZZ_LIBS quorvell_messaging)
