# Compiles each public header on its own with each compiler in COMPILERS (C++17, syntax only),
# so that a header names everything it uses and no implementation type a consumer's runtime may
# lack (the win32 thread model of MinGW-w64 has no std::shared_mutex).
# Inputs: COMPILERS, INCLUDE_DIRS, HEADERS (lists joined with "|").
cmake_minimum_required(VERSION 3.25)
foreach(list COMPILERS INCLUDE_DIRS HEADERS)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
list(TRANSFORM INCLUDE_DIRS PREPEND -I)
foreach(compiler IN LISTS COMPILERS)
  foreach(header IN LISTS HEADERS)
    execute_process(COMMAND ${compiler} -std=c++17 -fsyntax-only -x c++ ${INCLUDE_DIRS} ${header}
                    RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${header} does not compile on its own with ${compiler}:\n${errors}")
    endif()
  endforeach()
endforeach()
