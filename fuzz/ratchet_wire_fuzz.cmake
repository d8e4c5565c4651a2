set(FUZZ_LIBS quorvell_ratchet)
