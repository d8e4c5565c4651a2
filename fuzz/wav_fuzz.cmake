set(FUZZ_LIBS quorvell_host)
