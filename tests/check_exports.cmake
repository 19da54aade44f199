# Compares the whole export list of LIBRARY, demangled, with the files in EXPECTED (joined with
# "|"; one symbol a line, lines starting with # left out): every symbol of the interface is
# exported and nothing else is.
# Inputs: LIBRARY, EXPECTED, CXXFILT, and NM (ELF) or OBJDUMP (PE).
cmake_minimum_required(VERSION 3.25)

if(LIBRARY MATCHES "\\.dll$")
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
  # A 32-bit DLL: pointers are 4 bytes.
  if(NOT table MATCHES "file format pei-i386")
    message(SEND_ERROR "${LIBRARY} is not a 32-bit Windows DLL")
  endif()
  # The export names follow "[Ordinal/Name Pointer] Table", one "\t[   3] name" a row.
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table\n" "" table "${table}")
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  list(TRANSFORM rows REPLACE "^\t\\[ *[0-9]+\\] " "")
else()
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+" rows "${table}")
  list(TRANSFORM rows REPLACE " .*" "")
endif()

# Demangle through a file: c++filt reads one name a line.
string(JOIN "\n" mangled ${rows})
get_filename_component(name ${LIBRARY} NAME)
set(names_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
file(WRITE ${names_file} "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${names_file} OUTPUT_VARIABLE demangled
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" exported "${demangled}")
list(REMOVE_DUPLICATES exported)
list(SORT exported)

set(expected "")
string(REPLACE "|" ";" EXPECTED "${EXPECTED}")
foreach(list_file IN LISTS EXPECTED)
  file(STRINGS ${list_file} symbols REGEX "^[^#]")
  list(APPEND expected ${symbols})
endforeach()
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
foreach(symbol IN LISTS missing)
  message(SEND_ERROR "${name} does not export: ${symbol}")
endforeach()
foreach(symbol IN LISTS extra)
  message(SEND_ERROR "${name} exports beyond its interface: ${symbol}")
endforeach()
list(LENGTH exported count)
message(STATUS "${name}: ${count} symbols exported, as expected")
