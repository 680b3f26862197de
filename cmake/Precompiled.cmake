# Precompiled headers. Nearly every source file includes nlohmann-json and fmt
# (through log/logger.hpp) and every test file GoogleTest and gMock; parsing
# them again for each file was a large share of the build. With gcc two
# holder targets compile them once per build and every other target reuses
# their .gch (REUSE_FROM): all targets share the compiler flags that matter
# (mw_settings, the build type, the sanitizer options), and gcc ignores macros
# the headers never look at. clang refuses a header made with other -D
# options, so with clang each target compiles its own.
#
# MW_PCH=OFF builds without them, e.g. to check that every file includes what
# it uses. It is ON by default with gcc only: with clang (the fuzz build, a
# few libraries) a header per target was not shown to pay. With ccache as
# compiler launcher, the sloppiness ccache needs for precompiled headers is
# set for the project's compilations.
#
#   mw_precompile_all()  after every target exists: the test headers for the
#                        targets under tests/, the common ones for the rest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_mw_pch_default ON)
else()
  set(_mw_pch_default OFF)
endif()
option(MW_PCH "Precompile the heavy headers (json, fmt, GoogleTest)" ${_mw_pch_default})

set(MW_PCH_HEADERS
    <algorithm>
    <chrono>
    <expected>
    <filesystem>
    <functional>
    <map>
    <mutex>
    <optional>
    <string>
    <string_view>
    <thread>
    <vector>
    <nlohmann/json.hpp>
    <fmt/format.h>)
set(MW_PCH_TEST_HEADERS ${MW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Targets that see none of the headers' macros the way the others do (no fmt,
# so no FMT_SHARED): a shared header would be refused there.
set(MW_PCH_SKIP mw_lab_service)

if(MW_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(MW_ENV env REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${MW_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(MW_PCH_SHARED OFF)
if(MW_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(MW_PCH_SHARED ON)
  set(_mw_pch_dir ${PROJECT_BINARY_DIR}/pch)
  file(WRITE ${_mw_pch_dir}/holder.cpp "// Holds the precompiled headers the other targets reuse.\n")
  add_library(mw_pch OBJECT ${_mw_pch_dir}/holder.cpp)
  target_link_libraries(mw_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json mw_settings)
  target_precompile_headers(mw_pch PRIVATE ${MW_PCH_HEADERS})
  if(MW_BUILD_TESTS)
    add_library(mw_pch_tests OBJECT ${_mw_pch_dir}/holder.cpp)
    target_link_libraries(mw_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock
                                               GTest::gtest mw_settings)
    target_precompile_headers(mw_pch_tests PRIVATE ${MW_PCH_TEST_HEADERS})
  endif()
endif()

function(_mw_buildsystem_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _mw_buildsystem_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(mw_precompile_all)
  if(NOT MW_PCH)
    return()
  endif()
  _mw_buildsystem_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^mw_pch" OR target IN_LIST MW_PCH_SKIP)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
    if(relative MATCHES "^tests(/|$)" AND TARGET GTest::gtest)
      set(holder mw_pch_tests)
      set(headers ${MW_PCH_TEST_HEADERS})
    else()
      set(holder mw_pch)
      set(headers ${MW_PCH_HEADERS})
    endif()
    if(MW_PCH_SHARED)
      target_precompile_headers(${target} REUSE_FROM ${holder})
    else()
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()
