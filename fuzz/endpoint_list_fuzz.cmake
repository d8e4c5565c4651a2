set(FUZZ_LIBS brisolt_formats)
