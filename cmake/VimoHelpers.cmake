# Helpers shared by every target of the project.
include(GenerateExportHeader)

# Turns on the project's warnings for a target; VIMO_WERROR makes them errors.
function(vimo_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${VIMO_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>
      -Wcast-align -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
      $<$<BOOL:${VIMO_WERROR}>:-Werror>)
  endif()
endfunction()

# Adds a shared library NAME built from SOURCES, with its public headers in include/, a generated
# export header <NAME>/<NAME>_export.h (macro <NAME>_EXPORT), the alias vimo::NAME and a pkg-config
# module. C++17 is part of its interface, unless C_INTERFACE says that its headers are C. Its files
# are named with a dash for each underscore of NAME (vimo_c makes libvimo-c.so). PLATFORM marks a
# platform library: it is installed as vimo-NAME (libvimo-NAME.so, vimo-NAME.dll) with its headers
# under include/vimo-platform/, so that it cannot clash with other libraries of the system, while
# callers keep writing "NAME/...".
# DESCRIPTION is the pkg-config description, REQUIRES the pkg-config modules whose headers its
# headers include. EXPORTS names the interface: namespaces and classes (every member, and the type
# information of the classes in them; a class by its qualified name, "persist::Store") and
# functions of the global namespace by their full signature; C_EXPORTS names extern "C" functions.
# On ELF a linker version script keeps everything else local, as the DLL's export table does.
# NOT_INSTALLED names public headers of this build that are not installed. EXPORT_SET is the
# CMake export set of the installed target, vimoTargets unless named. A DLL carries a version
# resource.
function(vimo_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLATFORM;C_INTERFACE" "DESCRIPTION;EXPORT_SET"
    "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;REQUIRES;EXPORTS;C_EXPORTS;NOT_INSTALLED")
  add_library(${name} SHARED ${arg_SOURCES})
  add_library(vimo::${name} ALIAS ${name})
  string(TOUPPER ${name} upper)
  set(export_header ${CMAKE_CURRENT_BINARY_DIR}/include/${name}/${name}_export.h)
  set(licence "// SPDX-License-Identifier: MIT")
  if(arg_C_INTERFACE)
    set(licence "/* SPDX-License-Identifier: MIT */")  # C89 has no line comments
  endif()
  generate_export_header(${name} BASE_NAME ${upper} EXPORT_FILE_NAME ${export_header}
    CUSTOM_CONTENT_FROM_VARIABLE licence)
  if(arg_PLATFORM)
    string(REPLACE "_" "-" file_name vimo-${name})
    set(include_subdir /vimo-platform)
  else()
    string(REPLACE "_" "-" file_name ${name})
    set(include_subdir "")
  endif()
  set(include_dir ${CMAKE_INSTALL_INCLUDEDIR}${include_subdir})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${include_dir}>)
  if(arg_C_INTERFACE)
    target_compile_features(${name} PRIVATE cxx_std_17)
  else()
    target_compile_features(${name} PUBLIC cxx_std_17)
  endif()
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC_LIBS} PRIVATE ${arg_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${file_name} VERSION ${PROJECT_VERSION} SOVERSION ${VIMO_SOVERSION}
    EXPORT_NAME ${name})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")  # vimo.dll, as Windows names them
    set(rc_name ${file_name})
    set(rc_description "${arg_DESCRIPTION}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version.rc
                   @ONLY)
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version.rc)
  else()
    vimo_version_script(${name} EXPORTS ${arg_EXPORTS} C_EXPORTS ${arg_C_EXPORTS})
  endif()
  vimo_warnings(${name})
  if(NOT arg_EXPORT_SET)
    set(arg_EXPORT_SET vimoTargets)
  endif()
  install(TARGETS ${name} EXPORT ${arg_EXPORT_SET}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The libraries of the build tree find each other beside themselves; installed, they carry none.
  vimo_run_path(${name} ${CMAKE_INSTALL_LIBDIR} "$ORIGIN" "")
  set(excluded "")
  foreach(header IN LISTS arg_NOT_INSTALLED)
    list(APPEND excluded PATTERN ${header} EXCLUDE)
  endforeach()
  install(DIRECTORY include/ ${CMAKE_CURRENT_BINARY_DIR}/include/ DESTINATION ${include_dir}
    ${excluded})
  vimo_pkg_config(${file_name} "${arg_DESCRIPTION}" "${arg_REQUIRES}" "${include_subdir}")
endfunction()

# Gives the installed ELF target TARGET the run path BUILD (a list) in the build tree and INSTALLED
# (none if empty) once installed to DESTINATION; call it after the target's install(). CMake would
# rewrite the build tree's run path in place when installing, and pads it for the room with an
# empty element, which the loader reads as the folder a program is run in. So the target is built
# with the run path that it keeps, the installed one after it for the room, and the install step
# writes the installed one itself.
function(vimo_run_path target destination build installed)
  if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
  endif()
  set(paths ${build})
  if(NOT installed STREQUAL "" AND NOT installed IN_LIST paths)
    list(APPEND paths ${installed})
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${paths}")
  if(installed STREQUAL "")
    set(change "RPATH_REMOVE FILE \"\${file}\"")
  else()
    set(change "RPATH_SET FILE \"\${file}\" NEW_RPATH \"${installed}\"")
  endif()
  install(CODE "
    set(file \"${destination}/$<TARGET_FILE_NAME:${target}>\")
    if(NOT IS_ABSOLUTE \"\${file}\")
      set(file \"\${CMAKE_INSTALL_PREFIX}/\${file}\")
    endif()
    set(file \"\$ENV{DESTDIR}\${file}\")
    file(${change})")
endfunction()

# Links the ELF library TARGET with a version script that exports the given scopes and global
# functions (EXPORTS and C_EXPORTS, as vimo_add_library's) and keeps every other symbol local: the
# weak instances of standard templates included.
function(vimo_version_script target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXPORTS;C_EXPORTS")
  set(cxx "")
  set(mangled "")
  foreach(entry IN LISTS arg_EXPORTS)
    if(entry MATCHES "\\(")
      string(APPEND cxx "      \"${entry}\";\n")
    else()
      string(APPEND cxx "      ${entry}::*;\n")
      # The nested name as the type information's symbols spell it: persist::Store is 7persist5Store.
      string(REPLACE "::" ";" parts ${entry})
      set(nested "")
      foreach(part IN LISTS parts)
        string(LENGTH ${part} length)
        string(APPEND nested "${length}${part}")
      endforeach()
      string(APPEND mangled "    _ZTIN${nested}*; _ZTSN${nested}*; _ZTVN${nested}*;\n")
    endif()
  endforeach()
  foreach(entry IN LISTS arg_C_EXPORTS)
    string(APPEND mangled "    ${entry};\n")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  if(NOT cxx STREQUAL "")
    set(cxx "    extern \"C++\" {\n${cxx}    };\n")  # the linker refuses an empty block
  endif()
  file(WRITE ${script} "{\n  global:\n${cxx}${mangled}  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
endfunction()

# Installs the pkg-config module NAME for the library of the same file name, which requires the
# modules REQUIRES (its headers include theirs). It names no language standard: the caller's
# -std= holds, and the headers need C++17 or newer. It names no private modules either: they
# would serve a static link, which the project refuses, and pkg-config would ask for their
# development files all the same. The file is written at install time, so that it names the
# prefix installed to (cmake --install --prefix too); its library and include folders are the
# install folders as CMake knows them (multiarch and absolute ones included).
function(vimo_pkg_config name description requires include_subdir)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(pc_name ${name})
  set(pc_description "${description}")
  list(JOIN requires " " pc_requires)
  set(pc_include_subdir "${include_subdir}")
  set(pc_prefix "@CMAKE_INSTALL_PREFIX@")  # filled in by the install step
  set(staged ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${staged} @ONLY)
  install(CODE "configure_file(\"${staged}\" \"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
