# Manual pages generated at build time by help2man from a program's own
# --help and --version output, compressed as Debian wants them and installed
# under share/man/man1.
#
#   mw_add_manpage(<target> NAME <one-line description>
#                  [VERSION_STRING <text>] [INCLUDE <help2man include file>]
#                  [HELP_FILTER <sed expression>])
#
# VERSION_STRING is for a program without a --version option: help2man then
# does not run --version and prints this text instead ("<program> <version>").
# HELP_FILTER (no single quotes) rewrites the program's output before help2man
# reads it, for a layout help2man misreads; the program itself is unchanged.
#
# MW_MAN_PAGES (default ON, OFF in sanitizer builds, whose programs may report
# leaks on exit) switches the pages off.
include(GNUInstallDirs)

if(MW_SANITIZE STREQUAL "")
  set(_mw_man_default ON)
else()
  set(_mw_man_default OFF)
endif()
option(MW_MAN_PAGES "Generate manual pages with help2man" ${_mw_man_default})

if(MW_MAN_PAGES)
  find_program(MW_HELP2MAN help2man)
  find_program(MW_GZIP gzip)
  if(NOT MW_HELP2MAN OR NOT MW_GZIP)
    message(FATAL_ERROR "help2man and gzip are needed for the manual pages (scripts/setup.sh "
                        "installs them); -DMW_MAN_PAGES=OFF builds without them")
  endif()
endif()

function(mw_add_manpage target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;VERSION_STRING;INCLUDE;HELP_FILTER" "")
  if(NOT arg_NAME)
    message(FATAL_ERROR "mw_add_manpage(${target}): NAME is required")
  endif()
  if(NOT MW_MAN_PAGES)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/man)
  set(page ${dir}/${target}.1)
  set(options --no-info --section=1 "--name=${arg_NAME}" "--output=${page}")
  set(depends ${target})
  set(program $<TARGET_FILE:${target}>)
  if(arg_HELP_FILTER)
    # A stand-in of the same name, so that help2man names the page alike.
    set(program ${dir}/filtered/$<TARGET_FILE_NAME:${target}>)
    file(GENERATE OUTPUT ${program}
         CONTENT "#!/bin/sh\n\"$<TARGET_FILE:${target}>\" \"$@\" | sed -e '${arg_HELP_FILTER}'\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endif()
  if(arg_VERSION_STRING)
    list(APPEND options "--version-string=${arg_VERSION_STRING}")
  endif()
  if(arg_INCLUDE)
    list(APPEND options "--include=${arg_INCLUDE}")
    list(APPEND depends ${arg_INCLUDE})
  endif()
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${MW_HELP2MAN} ${options} ${program}
    COMMAND ${MW_GZIP} -9nf ${page}
    DEPENDS ${depends}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
