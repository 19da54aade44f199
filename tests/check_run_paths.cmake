# Checks the run path of every ELF file in the folders DIRS (a |-separated list), as READELF
# reads it: each element must be absolute or lead from $ORIGIN. An empty element or a relative
# one is a folder that the loader takes from wherever a program is run, so a program of the build
# tree would load its libraries (libcurl, libsodium) from there.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" dirs "${DIRS}")
# An element of a good run path: absolute, or $ORIGIN and below.
set(element "(/[^:]*|\\$ORIGIN(/[^:]*)?|\\$\\{ORIGIN\\}(/[^:]*)?)")
set(checked 0)
foreach(dir IN LISTS dirs)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*)
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR checked "${checked} + 1")
    string(REGEX MATCHALL "Library (rpath|runpath): \\[[^]\n]*\\]" entries "${dynamic}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" path "${entry}")
      if(NOT path MATCHES "^${element}(:${element})*$")
        message(SEND_ERROR "${file} has the run path '${path}': an element of it is empty or "
                           "relative, a folder taken from wherever the program is run")
      endif()
    endforeach()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no ELF file in ${DIRS}")
endif()
message(STATUS "${checked} ELF files checked")
