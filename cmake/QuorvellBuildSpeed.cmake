# Build speed: precompiled headers per target family, unity builds for the
# application modules and the test executables, and lld when the toolchain
# has it.
#
# Most of a cold build's time goes into the same heavy headers (Qt, QCoro,
# nlohmann json, GoogleTest, Boost.Asio/Beast) parsed again in every source;
# a precompiled header parses them once per target.

# Measured with GCC 12 and -g: a 184 MB precompiled header saves no compiler
# time per source here (the time goes into code generation for what the
# headers instantiate, not into parsing them) and adds system time, so both
# stay off by default until measured to pay. Unity builds are what shares
# that code generation: they take a third off the application modules and
# more off the tests. The release, app and asan presets use them; the debug
# preset leaves them off, so that a developer's build still compiles every
# source on its own.
option(QUORVELL_PCH "Precompiled headers for the heavy shared headers" OFF)
option(QUORVELL_UNITY_TESTS "Unity builds for the test executables" OFF)
option(QUORVELL_UNITY_PRODUCT "Unity builds for the application modules" OFF)
set(QUORVELL_UNITY_BATCH_SIZE 6 CACHE STRING "Sources per unity translation unit")
option(QUORVELL_USE_LLD "Link with lld when the compiler can use it" ON)

set(QUORVELL_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# quorvell_pch(<target> <family>...)
# Families: app (Qt Core, QCoro, JSON), test (GoogleTest + app),
# asio (Boost.Asio, Beast).
function(quorvell_pch target)
  if(NOT QUORVELL_PCH)
    return()
  endif()
  # A precompiled header costs about one heavy source to build: it pays from
  # three translation units on (counting unity batches, not files).
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    math(EXPR count "(${count} + ${batch} - 1) / ${batch}")
  endif()
  if(count LESS 3)
    return()
  endif()
  set(headers "")
  foreach(family IN LISTS ARGN)
    if(NOT EXISTS ${QUORVELL_PCH_DIR}/${family}_pch.h)
      message(FATAL_ERROR "quorvell_pch: no precompiled header family '${family}'")
    endif()
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${QUORVELL_PCH_DIR}/${family}_pch.h>")
  endforeach()
  if(headers)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# quorvell_unity(<target>): sources compiled in batches. Names at file scope
# (anonymous namespaces included) must then be unique within the target.
function(quorvell_unity target)
  if(QUORVELL_UNITY_TESTS)
    quorvell_make_unity(${target})
  endif()
endfunction()

# GCC takes the sources a unity file includes for headers, and warns about
# every coroutine frame or class there that holds a file-local type.
function(quorvell_make_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVELL_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quorvell_unity_product(<target>): the same for an application module.
function(quorvell_unity_product target)
  if(QUORVELL_UNITY_PRODUCT)
    quorvell_make_unity(${target})
  endif()
endfunction()

# __FILE__ relative to the checkout: CMake's unity files include each source
# by its absolute path, and GoogleTest's macros put __FILE__ into every test,
# so a clone in another folder otherwise misses the compiler cache for every
# test source. (Failure messages then name files as tests/<folder>/<file>.)
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(QUORVELL_USE_LLD AND NOT DEFINED CACHE{QUORVELL_LLD_WORKS})
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUORVELL_LLD_WORKS)
endif()
if(QUORVELL_USE_LLD AND QUORVELL_LLD_WORKS)
  add_link_options(-fuse-ld=lld)
endif()

# Test code checks behaviour, not speed: the release preset compiles the test
# executables and their helpers at -O1, which takes a third less compiler time
# than -O2. The product libraries they link, the loopback servers the
# benchmarks stream through and the benchmarks themselves keep the build's
# own optimisation.
set(QUORVELL_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for the test executables and their helpers")

# The loopback servers and fakes the tests and benchmarks talk to keep the
# build's own optimisation unless this says otherwise (the sanitizer build,
# which times nothing, compiles them at -O0: the Beast-based test server
# alone costs four minutes at -O1 there).
set(QUORVELL_TEST_SUPPORT_FLAGS "" CACHE STRING "Extra compile flags for the test servers and fakes")

# Adds the flags a cache setting holds (one shell-style string) to a target.
function(quorvell_flags_from target setting)
  if(${setting})
    separate_arguments(flags UNIX_COMMAND "${${setting}}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

function(quorvell_test_support_code target)
  quorvell_flags_from(${target} QUORVELL_TEST_SUPPORT_FLAGS)
endfunction()

function(quorvell_test_code target)
  quorvell_flags_from(${target} QUORVELL_TEST_CODE_FLAGS)
endfunction()
