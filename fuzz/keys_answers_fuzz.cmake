set(FUZZ_LIBS quorvell_transport)
