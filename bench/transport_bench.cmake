# The blob client against the fake blob server, which runs as a child
# process so that the peak memory measured is the client's alone; the proxy
# variants load the transport library into the process.
set(BENCH_LIBS quorvell_transport quorvell_security quorvell_transport_ffi)
add_dependencies(${target} fake_blob_server)
target_compile_definitions(${target} PRIVATE QUORVELL_FAKE_BLOB_SERVER="$<TARGET_FILE:fake_blob_server>")
