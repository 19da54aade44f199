# Puts the MinGW runtime DLLs (C++ standard library, GCC support, threads) beside the programs, so
# that the library, its callers and the persistence client share one C++ runtime, and installs them.
set(VIMO_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not know where ${dll} is")
  endif()
  file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  list(APPEND VIMO_RUNTIME_DLLS ${path})
endforeach()
install(FILES ${VIMO_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
