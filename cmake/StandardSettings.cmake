# Settings that every target of the project links: warnings and sanitizers.
add_library(mw_settings INTERFACE)
target_compile_options(mw_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2)

# MW_SANITIZE: empty, "address" (ASan+UBSan) or "thread" (TSan).
set(MW_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")

# MW_FUZZ: the libFuzzer targets under fuzz/, with every library instrumented
# for coverage and built with ASan+UBSan. Needs clang 16 or newer.
option(MW_FUZZ "Build the fuzz targets (clang)" OFF)
if(MW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "MW_FUZZ needs clang 16 or newer, e.g. CXX=clang++-16 (Debian clang-16)")
  endif()
  if(MW_SANITIZE STREQUAL "")
    set(MW_SANITIZE address)
  elseif(NOT MW_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "MW_FUZZ goes with MW_SANITIZE=address only")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts is 202002L.
# clang 16 to 18 implement what it needs (conditionally trivial special
# members) but still announce 201907L. (clang 14 cannot compile it, nor
# <source_location>.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
if(MW_SANITIZE STREQUAL "address")
  # _GLIBCXX_ASSERTIONS: an empty optional or expected dereferenced, an index
  # past a vector's end, abort the test (clang-tidy's optional check is off).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
elseif(MW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MW_SANITIZE must be empty, address or thread")
endif()
# Sanitizer builds at -O1, as the sanitizers' own documentation advises: the
# instrumented code at -O2 cost much more to compile, and the reports are as
# good (frame pointers kept, line tables intact). Their debug information is
# line tables only (-g1): a report still names file and line of each frame,
# and the ASan build of the scenario tests took 390 CPU seconds against 601
# with full debug information.
if(NOT MW_SANITIZE STREQUAL "")
  add_compile_options(-O1 -g1)
endif()

# MW_UNITY: compile each target's sources in batches of 8 (a unity build).
# The headers and templates a target's files share (GoogleTest, nlohmann-json,
# fmt) are then compiled once a batch instead of once a file: three scenario
# tests took 30 CPU seconds together against 54 one by one. scripts/test.sh
# and scripts/quality.sh build from scratch this way; it is off by default
# because a change to one file recompiles its whole batch. A file's
# file-local names must therefore differ from those of the other files of
# its target.
option(MW_UNITY "Compile each target's sources in batches of 8" OFF)
if(MW_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
