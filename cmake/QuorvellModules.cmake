# quorvell_module(<name> SOURCES ... [DEPS ...])
# One source folder of the application library becomes one static library
# quorvell_<name>; App links them all. Headers are included by folder,
# e.g. #include "storage/app_db.h".
#
# The build enforces the layering: a module's own sources see its whole
# folder, everyone else sees only its public headers, and only when linking
# it (directly or through DEPS). Each module gets two generated include roots
# of symbolic links under the build tree:
#   module_include/<name>/private/<name> -> the whole folder (own sources only)
#   module_include/<name>/public/<name>/<header>.h -> each public header
# Headers named *_p.h are private to their folder and never linked into the
# public root; a public header must not include one.
define_property(GLOBAL PROPERTY QUORVELL_MODULES
  BRIEF_DOCS "modules linked into App" FULL_DOCS "modules linked into App")

function(quorvell_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target quorvell_${name})
  if(NOT ARG_SOURCES)
    message(WARNING "module ${name} has no sources; skipped")
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})

  set(root ${CMAKE_BINARY_DIR}/module_include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/private ${root}/public/${name})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/private/${name} SYMBOLIC)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "_p\\.h$")
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/public/${name}/${header} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${root}/private INTERFACE ${root}/public)

  quorvell_warnings(${target} PRODUCT)
  quorvell_pch(${target} app)
  quorvell_unity_product(${target})
  target_compile_definitions(${target} PUBLIC QT_NO_KEYWORDS)
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVELL_MODULES ${target})
endfunction()

# Development aid: folders named here are left out of the build (empty in CI).
set(QUORVELL_SKIP_FOLDERS "" CACHE STRING "Source/test folders to leave out of this build tree")

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt.
function(quorvell_add_subfolders)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE OR child IN_LIST QUORVELL_SKIP_FOLDERS)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
