set(FUZZ_LIBS quorvell_security)
