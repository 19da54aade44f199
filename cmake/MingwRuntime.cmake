# Puts the MinGW runtime DLLs (C++ standard library, GCC support, threads) beside the programs, so
# that the library, its callers and the persistence client share one C++ runtime, and installs
# them. The copies are stripped of their debug information. The package refuses compilers of
# another runtime; it needs the major version of this one.
string(REGEX MATCH "^[0-9]+" VIMO_MINGW_GCC_MAJOR ${CMAKE_CXX_COMPILER_VERSION})
set(VIMO_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not know where ${dll} is")
  endif()
  set(copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll})
  if(NOT EXISTS ${copy} OR ${path} IS_NEWER_THAN ${copy})
    file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    execute_process(COMMAND ${CMAKE_STRIP} --strip-debug -o ${copy} ${path} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND VIMO_RUNTIME_DLLS ${copy})
endforeach()
install(FILES ${VIMO_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
