# quorvell_warnings(<target> [PRODUCT])
# -Wall -Wextra for every target we compile, tests included. PRODUCT targets
# (the application modules, App, the host and the transport libraries) also
# turn warnings into errors; QUORVELL_WERROR=OFF lifts that for a local
# experiment with another compiler.
option(QUORVELL_WERROR "Treat warnings as errors in the product code" ON)

function(quorvell_warnings target)
  cmake_parse_arguments(ARG "PRODUCT" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ARG_PRODUCT AND QUORVELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
