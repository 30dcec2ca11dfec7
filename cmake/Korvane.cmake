# Project-wide helpers.

include(GenerateExportHeader)

# Where the libraries' export headers are written (kv_add_library).
set(KV_EXPORT_DIR ${CMAKE_BINARY_DIR}/exports)

# kv_add_library(NAME sources...): one of the project's libraries. Libraries are
# shared, so a process holds one copy of each (one report grid type, one registry
# cache, one set of type registrations) however many plugins it loads. Symbols are
# hidden unless declared with the library's export macro: the generated header
# <name>_export.h defines <NAME>_EXPORT (kv_ado_export.h: KV_ADO_EXPORT), put on the
# classes and functions other modules use.
function(kv_add_library name)
  add_library(${name} SHARED ${ARGN})
  generate_export_header(${name} BASE_NAME ${name} EXPORT_FILE_NAME ${KV_EXPORT_DIR}/${name}_export.h)
  target_include_directories(${name} PUBLIC ${KV_EXPORT_DIR})
endfunction()

# Adds each listed folder that exists and has a CMakeLists.txt.
function(kv_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate sub-folder (recursively through kv_add_subdirs) that has a CMakeLists.txt.
function(kv_add_all_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kv_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [DBUS])
# One GoogleTest executable registered with CTest. Widgets run offscreen; each test
# process gets its own settings and data folders (see tests/support/testenv.h).
# DBUS runs the executable under a private session bus.
function(kv_add_test name)
  cmake_parse_arguments(T "DBUS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kv_testsupport GTest::gtest GTest::gmock)
  if(T_DBUS)
    add_test(NAME ${name} COMMAND dbus-run-session -- $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${CMAKE_BINARY_DIR};KV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endfunction()

# kv_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark executable (not a test).
function(kv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# kv_add_plugin(NAME SOURCES ... LIBS ...): an in-process component library placed in
# the plugin folder, where the object registry finds it by its metadata.
function(kv_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KV_PLUGIN_DIR} PREFIX "")
  kv_add_runtime(${name})
endfunction()

# kv_sanitize_full_unwind(TARGET...): in the sanitizer build, these programs take the
# stack of every allocation by full unwinding (cmake/sanitizer_full_unwind.cpp), so a
# leak report from a library without frame pointers names the library's functions and
# its suppression in .ci/sanitizers/lsan.supp can name one of them. Full unwinding
# makes every allocation slower: only for the programs whose reports need it.
function(kv_sanitize_full_unwind)
  if(KV_SANITIZE)
    foreach(target IN LISTS ARGN)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_full_unwind.cpp)
    endforeach()
  endif()
endfunction()

# kv_add_runtime(TARGET...): targets whose outputs the suite loads at run time
# (programs, plugins, activation files, templates, clips, the window list). The
# target kv_runtime, which the run command builds, depends on all of them; plugins
# and the program's bus services register themselves.
function(kv_add_runtime)
  set_property(GLOBAL APPEND PROPERTY KV_RUNTIME_TARGETS ${ARGN})
endfunction()

function(_kv_define_runtime_target)
  get_property(targets GLOBAL PROPERTY KV_RUNTIME_TARGETS)
  add_custom_target(kv_runtime)
  if(targets)
    add_dependencies(kv_runtime ${targets})
  endif()
endfunction()
# Defined once every folder has registered its targets.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kv_define_runtime_target)
