set(FUZZ_LIBS quorvell_server_config)
