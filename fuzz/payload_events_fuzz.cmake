set(FUZZ_LIBS quorvell_models)
