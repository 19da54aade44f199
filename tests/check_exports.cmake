# Compares the export list of LIBRARY with EXPECTED: every symbol of the library's own interface
# (the namespace and the three flat functions) is exported, nothing else of it is, and no flat
# function is exported under a plain name without its parameter types.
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

foreach(name IN LISTS rows)
  if(name MATCHES "^(read|write|keyType|chkSession)$")
    message(SEND_ERROR "exported under a plain name: ${name}")
  endif()
endforeach()

# Demangle through a file: c++filt reads one name a line.
string(JOIN "\n" mangled ${rows})
set(names_file ${CMAKE_CURRENT_BINARY_DIR}/exports.mangled)
file(WRITE ${names_file} "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${names_file} OUTPUT_VARIABLE demangled
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" exported "${demangled}")

# The library's own symbols: those of namespace vimo and the three flat functions. Instances of
# standard templates that the compiler emits weakly are not the library's interface.
set(own "")
foreach(name IN LISTS exported)
  if(name MATCHES "^(vimo::|read\\(|write\\(|keyType\\()" OR name MATCHES "chkSession|session")
    list(APPEND own "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES own)
list(SORT own)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${own})
set(extra ${own})
list(REMOVE_ITEM extra ${expected})
foreach(name IN LISTS missing)
  message(SEND_ERROR "not exported: ${name}")
endforeach()
foreach(name IN LISTS extra)
  message(SEND_ERROR "exported beyond the interface: ${name}")
endforeach()
list(LENGTH own count)
message(STATUS "${count} interface symbols exported, as expected")
