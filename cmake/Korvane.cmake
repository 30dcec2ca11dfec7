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
  # ctest's limit ends a program that hangs where no wait of its own would fail it, and
  # gives no readable failure: it stays above the longest wait of any test program
  # (300 s, the Profit/Loss runs over the bus until the feed has valued its pairs)
  # with the rest of the program's run on a loaded machine, so a wait that ends fails
  # its test first. The sanitizer build beside two other CI runs and 20 busy loops on
  # five cores ran the database differential, DDE server bus and Profit/Loss bus
  # programs past 900 s, every test of them passing so far (one test 416 s).
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 2400)
  endif()
  # 77: every test of the program was skipped (tests/support/testenv.h), which ctest
  # reports as skipped rather than passed.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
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

# kv_add_probe(NAME SOURCE LIB...): a test-side probe, a toolkit generic plugin in
# <build>/testplugins/generic that a program of the suite loads when a test names it in
# the program's environment (QT_PLUGIN_PATH naming <build>/testplugins,
# QT_QPA_GENERIC_PLUGINS naming the probe; tests/support/probes.h), so that the programs
# carry nothing for the tests.
function(kv_add_probe name source)
  add_library(${name} MODULE ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testplugins/generic PREFIX "")
endfunction()

# kv_sanitize_full_unwind(TARGET... [FRAMES n]): in the sanitizer build, these programs
# take the stack of every allocation by full unwinding (cmake/sanitizer_full_unwind.cpp),
# so a leak report from a library without frame pointers names the library's functions
# and its suppression in .ci/sanitizers/lsan.supp can name one of them. Full unwinding
# makes every allocation slower, the more so the more frames it takes: only for the
# programs whose reports need it, and with FRAMES only the first n frames of each
# allocation (a program whose suppressed function lies that near the allocator, and
# whose speed matters: a server that follows the feed).
function(kv_sanitize_full_unwind)
  if(KV_SANITIZE)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "FRAMES" "")
    foreach(target IN LISTS arg_UNPARSED_ARGUMENTS)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_full_unwind.cpp)
      if(arg_FRAMES)
        target_compile_definitions(${target} PRIVATE KV_SANITIZE_ALLOCATION_FRAMES=${arg_FRAMES})
      endif()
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

# Precompiled headers. Parsing the toolkit's and the test framework's headers was most
# of each unit's compile time; two precompiled headers, built once per tree, serve
# every target: kv_pch (standard library, QtCore, QtGui, QtWidgets, QtDBus) and
# kv_pch_tests (the same and GoogleTest/GoogleMock) for the tests. Only headers
# from outside the project go in, so editing a project header rebuilds no more than
# before. The compiler takes a precompiled header only where every macro given on
# the command line when it was made is given alike to the unit that uses it
# (otherwise it warns, -Winvalid-pch, and parses the headers as text): the two
# makers define no more than every target does (QtCore's macros, GoogleTest's for
# the tests) and reach the other modules' headers through their include folders
# only, without their macros. QtTest stays out: few units include it. One project
# header goes into the tests' header: the printers of tests/support/printers.h,
# which every test unit must see (a forced include before the precompiled header
# would keep the compiler from taking it).
option(KV_PCH "Compile with precompiled headers" ON)
set(KV_PCH_HEADERS
  <algorithm> <functional> <map> <memory> <optional> <vector>
  <QCoreApplication> <QDate> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QObject>
  <QPointer> <QString> <QStringList> <QTimer> <QVariant>)

function(_kv_add_pch_maker name)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The unit that makes the precompiled header ${name}.\n")
  add_library(${name} OBJECT ${source})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${name} PRIVATE Qt6::Core ${ARGN})
  foreach(module Gui Widgets DBus)
    target_include_directories(${name} SYSTEM PRIVATE
      $<TARGET_PROPERTY:Qt6::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

if(KV_PCH)
  _kv_add_pch_maker(kv_pch)
  target_precompile_headers(kv_pch PRIVATE ${KV_PCH_HEADERS})
  _kv_add_pch_maker(kv_pch_tests GTest::gtest)
  target_precompile_headers(kv_pch_tests PRIVATE ${KV_PCH_HEADERS} <gtest/gtest.h>
    ${PROJECT_SOURCE_DIR}/tests/support/printers.h)
endif()

# For every C++ target of the folder and its sub-folders: moc runs only where a source
# or its header declares a meta-object (a target without one would make and compile an
# empty unit, after waiting for all the libraries it links); and each target takes
# one of the two precompiled headers: kv_pch_tests where it links GoogleTest (directly
# or through the test support library), kv_pch otherwise.
function(_kv_tune_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^kv_pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(cpp_sources ${sources})
    list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
    if(NOT cpp_sources)
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      set(meta OFF)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|h)$")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
        cmake_path(REPLACE_EXTENSION source LAST_ONLY .h OUTPUT_VARIABLE header)
        foreach(file IN ITEMS ${source} ${header})
          if(EXISTS ${file})
            file(STRINGS ${file} hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|#include \"moc_|\\.moc\"")
            if(hits)
              set(meta ON)
              break()
            endif()
          endif()
        endforeach()
        if(meta)
          break()
        endif()
      endforeach()
      if(NOT meta)
        set_target_properties(${target} PROPERTIES AUTOMOC OFF)
      endif()
    endif()
    if(NOT KV_PCH)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::|kv_testsupport")
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kv_pch_tests)
    else()
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kv_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _kv_tune_targets(${subdir})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kv_tune_targets ${PROJECT_SOURCE_DIR})

