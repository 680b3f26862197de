# Precompiled headers. Nearly every source file includes nlohmann-json and fmt
# (through log/logger.hpp) and every test file GoogleTest and gMock; parsing
# them again for each file took a share of every compilation. With gcc two
# holder targets compile them once per build and every other target reuses
# their .gch (REUSE_FROM): all targets share the compiler flags that matter
# (mw_settings, the build type, the sanitizer options), and gcc ignores macros
# the headers never look at. clang refuses a header made with other -D
# options, so with clang each target compiles its own.
#
# They are ON by default in the gcc sanitizer builds, where they cut a sample
# of files' compile time by 14% on top of -O1. The normal build (-O2) keeps
# without: there they saved about 11%, and gcc 12 then warns
# (-Warray-bounds, a false positive on std::string inlined from the standard
# library) in a few files that build clean without, since the headers'
# system-header status no longer hides it once they come from a .gch. At -O1
# that warning is not run. With clang (the fuzz build) a header per target
# was not shown to pay. MW_PCH=ON/OFF overrides the default. With ccache as
# compiler launcher, the sloppiness ccache needs for precompiled headers is
# set for the project's compilations.
#
#   mw_precompile_all()  after every target exists: the test headers for the
#                        targets under tests/, the common ones for the rest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT MW_SANITIZE STREQUAL "")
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

# Whether a target compiles with fmt's definitions (FMT_SHARED): through its
# own link libraries and, from there, their interface link libraries. A
# shared .gch made with them is refused by gcc in a target without them.
function(_mw_uses_fmt target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(seen)
  while(libs)
    list(POP_FRONT libs lib)
    if(lib STREQUAL "fmt::fmt")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
    if(more)
      # $<LINK_ONLY:...> (a static library's private ones) brings no definitions.
      list(FILTER more EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND libs ${more})
    endif()
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

function(mw_precompile_all)
  if(NOT MW_PCH)
    return()
  endif()
  _mw_buildsystem_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^mw_pch")
      continue()
    endif()
    _mw_uses_fmt(${target} uses_fmt)
    if(NOT uses_fmt)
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
