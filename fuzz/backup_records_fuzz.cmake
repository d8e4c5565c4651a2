set(FUZZ_LIBS quorvell_backup)
