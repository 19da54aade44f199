# Helpers shared by every target of the project.
include(GenerateExportHeader)

# Turns on the project's warnings for a target; VIMO_WERROR makes them errors.
function(vimo_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${VIMO_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
      -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wdouble-promotion
      -Wformat=2 -Wimplicit-fallthrough
      $<$<BOOL:${VIMO_WERROR}>:-Werror>)
  endif()
endfunction()

# Adds a shared library NAME built from SOURCES, with its public headers in include/, a generated
# export header <NAME>/<NAME>_export.h (macro <NAME>_EXPORT) and the alias vimo::NAME.
function(vimo_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS")
  add_library(${name} SHARED ${arg_SOURCES})
  add_library(vimo::${name} ALIAS ${name})
  string(TOUPPER ${name} upper)
  set(export_header ${CMAKE_CURRENT_BINARY_DIR}/include/${name}/${name}_export.h)
  generate_export_header(${name} BASE_NAME ${upper} EXPORT_FILE_NAME ${export_header})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${name})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")  # vimo.dll, as Windows names them
  else()
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")  # finds its siblings
  endif()
  vimo_warnings(${name})
  install(TARGETS ${name} EXPORT vimoTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY include/ ${CMAKE_CURRENT_BINARY_DIR}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
