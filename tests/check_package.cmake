# Builds a release of the project in SOURCE_DIR as the README installs it, configured for /usr and
# installed under WORK_DIR/root, then builds and runs consumers against it with the README's own
# consumer blocks, as printed: the environment block, the pkg-config lines and the CMake project,
# once with each compiler in COMPILERS. The consumers are CONSUMER_DIR/consumer.cpp (vimo alone)
# and CONSUMER_DIR/settings.cpp (the settings of the platform libraries too), each as app.cpp.
# Cross builds (TOOLCHAIN, EMULATOR) build the CMake consumers with the tool chain, also
# CONSUMER_DIR/windows.cpp and loader.cpp, and run them beside the installed DLLs, and check that
# the package refuses compilers that cannot consume it.
# Inputs: SOURCE_DIR, CONSUMER_DIR, WORK_DIR, CXX, OBJDUMP, VERSION; natively COMPILERS,
# PKG_CONFIG, ARCHITECTURE (the multiarch folder); cross TOOLCHAIN, EMULATOR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
set(build ${WORK_DIR}/build)

# Runs COMMAND (a list), failing with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
endfunction()

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=/usr -DVIMO_BUILD_TESTS=OFF -DVIMO_BUILD_EXAMPLES=OFF)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX})
endif()
run("configuring the release build" ${configure})
run("building the release build" ${CMAKE_COMMAND} --build ${build})
run("installing the release build" ${CMAKE_COMMAND} --install ${build} --prefix ${root}/usr)

# Reproducible and relocatable: no installed file names the source or build folders (the
# pkg-config files name the prefix, which lies in the build folder here), no installed library
# carries a run path, and a program only the way from its folder to the install's libraries.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${root}/*)
foreach(file IN LISTS installed)
  file(STRINGS ${file} paths REGEX "${source_pattern}")
  list(FILTER paths EXCLUDE REGEX "^prefix=")
  if(paths)
    list(GET paths 0 path)
    message(SEND_ERROR "${file} names the build: ${path}")
  endif()
  if(NOT TOOLCHAIN AND file MATCHES "/(bin/[^/]+|lib[^/]*\\.so[.0-9]*)$" AND NOT IS_SYMLINK ${file})
    execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "R(UN)?PATH +[^\n]*" run_paths "${headers}")
    string(REGEX REPLACE " +" " " run_paths "${run_paths}")
    if(file MATCHES "/bin/[^/]+$")
      set(wanted "RUNPATH $ORIGIN/../lib/${ARCHITECTURE}")
    else()
      set(wanted "")
    endif()
    if(NOT run_paths STREQUAL wanted)
      message(SEND_ERROR "${file} carries the run path '${run_paths}', not '${wanted}'")
    endif()
  endif()
endforeach()

# The README's block that follows the line "<!-- consumer: NAME -->", without its fences.
file(READ ${SOURCE_DIR}/README.md readme)
function(readme_block name out)
  string(FIND "${readme}" "<!-- consumer: ${name} -->\n```" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the README has no consumer block \"${name}\"")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(REGEX MATCH "\n```[a-z]*\n(.*)" rest "${rest}")
  string(FIND "${CMAKE_MATCH_1}" "```" end)
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

# Makes a fresh folder DIR holding SOURCE as app.cpp and, if given, the README's CMake project NAME.
function(consumer_folder dir source)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${CONSUMER_DIR}/${source} ${dir}/app.cpp)
  if(ARGN)
    readme_block("${ARGN}" lists)
    file(WRITE ${dir}/CMakeLists.txt "${lists}")
  endif()
endfunction()

# Native builds install the tool's man page and bash completion, which only they can make.
if(NOT TOOLCHAIN)
  foreach(doc man/man1/vimo.1 bash-completion/completions/vimo)
    if(NOT EXISTS ${root}/usr/share/${doc})
      message(SEND_ERROR "share/${doc} is not installed")
    endif()
  endforeach()
endif()

# The licence is installed, and every installed header, pkg-config module and the package
# configuration name it.
if(NOT EXISTS ${root}/usr/share/doc/vimo/LICENSE)
  message(SEND_ERROR "the licence is not installed")
endif()
file(GLOB_RECURSE licensed ${root}/usr/include/*.h ${root}/*.pc ${root}/*/vimoConfig.cmake)
foreach(file IN LISTS licensed)
  file(STRINGS ${file} identifier REGEX "SPDX-License-Identifier: MIT( \\*/)?$")
  if(NOT identifier)
    message(SEND_ERROR "${file} names no licence")
  endif()
endforeach()

# While at 0.x the package accepts requests for its own minor version only.
file(GLOB_RECURSE version_file ${root}/*/vimoConfigVersion.cmake)
foreach(request IN ITEMS 0.1 0.1.0 0.0 0.2 1.0)
  set(PACKAGE_FIND_VERSION ${request})
  string(REPLACE "." ";" parts ${request})
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  include(${version_file})
  set(accepted FALSE)
  if(request MATCHES "^0\\.1")
    set(accepted TRUE)
  endif()
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL accepted)
    message(SEND_ERROR "version ${PACKAGE_VERSION} compatible with a request for ${request}: "
                       "${PACKAGE_VERSION_COMPATIBLE}")
  endif()
endforeach()

if(TOOLCHAIN)
  # Each DLL of the project carries its version; the runtime DLLs are stripped of their debug
  # information; the durable store's header is not installed, as the store is not built.
  file(GLOB dlls ${root}/usr/bin/*.dll)
  foreach(dll IN LISTS dlls)
    if(dll MATCHES "/lib[^/]*\\.dll$")
      execute_process(COMMAND ${OBJDUMP} -h ${dll} OUTPUT_VARIABLE sections
                      COMMAND_ERROR_IS_FATAL ANY)
      if(sections MATCHES "\\.debug_")
        message(SEND_ERROR "${dll} carries debug information")
      endif()
    else()
      file(STRINGS ${dll} texts ENCODING UTF-16LE REGEX "^(FileVersion|[0-9]+\\.[0-9]+\\.[0-9]+)$")
      if(NOT "FileVersion" IN_LIST texts OR NOT "${VERSION}" IN_LIST texts)
        message(SEND_ERROR "${dll} has no version resource of version ${VERSION}")
      endif()
    endif()
  endforeach()
  if(EXISTS ${root}/usr/include/vimo-platform/persist/sqlite_store.h)
    message(SEND_ERROR "the durable store's header is installed without the store")
  endif()
  if(NOT EXISTS ${root}/usr/include/vimo-platform/persist/registry_store.h)
    message(SEND_ERROR "the registry store's header is not installed")
  endif()

  # The package refuses compilers of another runtime, with the reason: the win32 thread model,
  # a static C++ runtime.
  find_program(win32_threads_cxx NAMES i686-w64-mingw32-g++-win32 REQUIRED)
  file(WRITE ${WORK_DIR}/win32-threads.cmake
       "include(${TOOLCHAIN})\nset(CMAKE_CXX_COMPILER ${win32_threads_cxx})\n")
  set(refusals "-DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/win32-threads.cmake" "does not use the posix thread model"
               "-DCMAKE_EXE_LINKER_FLAGS=-static-libgcc -static-libstdc++" "links a static runtime")
  set(dir ${WORK_DIR}/refused)
  consumer_folder(${dir} consumer.cpp "CMakeLists.txt")
  while(refusals)
    list(POP_FRONT refusals option reason)
    file(REMOVE_RECURSE ${dir}/build)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G Ninja
                    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dvimo_DIR=${root}/usr/lib/cmake/vimo
                    ${option} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \n]+" " " output "${output}")
    if(status EQUAL 0 OR NOT output MATCHES "vimo cannot be used here: [^.]*${reason}")
      message(SEND_ERROR "a consumer with ${option} is not refused for \"${reason}\":\n${output}")
    endif()
  endwhile()

  # No pkg-config and no loader path: Windows finds the DLLs beside the program. The consumers
  # keep their attributes under a key of the test's own, never under the default key.
  set(ENV{VIMO_STORE} "HKCU\\Software\\vimo-tests\\package")
  set(sources consumer.cpp settings.cpp windows.cpp loader.cpp)
  set(projects "CMakeLists.txt" "CMakeLists.txt components" "CMakeLists.txt components"
               "CMakeLists.txt")
  foreach(source lists IN ZIP_LISTS sources projects)
    get_filename_component(name ${source} NAME_WE)
    set(dir ${WORK_DIR}/${name})
    consumer_folder(${dir} ${source} ${lists})
    run("configuring ${name} with \"${lists}\"" ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dvimo_DIR=${root}/usr/lib/cmake/vimo)
    run("building ${name}" ${CMAKE_COMMAND} --build ${dir}/build)
    file(COPY_FILE ${dir}/build/app.exe ${root}/usr/bin/${name}.exe)
    run("running ${name}" ${EMULATOR} ${root}/usr/bin/${name}.exe)
  endforeach()

  # The tool is installed beside the DLLs and runs there on the registry store.
  set(tool ${EMULATOR} ${root}/usr/bin/vimo.exe)
  run("the installed tool's set" ${tool} set package:/tool installed)
  execute_process(COMMAND ${tool} get package:/tool OUTPUT_VARIABLE value RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT value STREQUAL "installed\n")
    message(SEND_ERROR "the installed tool read '${value}' (${status}), not what it wrote")
  endif()
  return()
endif()

# Elsewhere the registry store is not built, and its header is not installed.
if(EXISTS ${root}/usr/include/vimo-platform/persist/registry_store.h)
  message(SEND_ERROR "the registry store's header is installed without the store")
endif()

readme_block(environment environment)

# The pkg-config modules name no language standard (the caller's holds) and no private modules
# (they would serve only a static link, which the project refuses): the etcd store's module
# requires vimo-persist, whose headers its own include, and none requires anything else. Nothing
# of the CMake package and no header names libcurl or nlohmann-json either, so a consumer needs
# neither one's development files, nor SQLite's or libsodium's.
set(libdir ${root}/usr/lib/${ARCHITECTURE})
file(GLOB pc_files ${libdir}/pkgconfig/*.pc)
foreach(file IN LISTS pc_files)
  file(STRINGS ${file} requires REGEX "^Requires")
  file(STRINGS ${file} flags REGEX "^Cflags:")
  if(file MATCHES "/vimo-persist-etcd\\.pc$")
    set(wanted "Requires: vimo-persist")
  else()
    set(wanted "Requires: ")
  endif()
  if(NOT requires STREQUAL wanted)
    message(SEND_ERROR "${file} requires '${requires}', not '${wanted}'")
  endif()
  if(flags MATCHES "-std")
    message(SEND_ERROR "${file} names a language standard: ${flags}")
  endif()
endforeach()
file(GLOB_RECURSE package_files ${root}/usr/include/*.h ${libdir}/cmake/*.cmake)
foreach(file IN LISTS package_files)
  file(STRINGS ${file} named REGEX "curl|CURL|nlohmann")
  if(named)
    list(GET named 0 line)
    message(SEND_ERROR "${file} names libcurl or nlohmann-json: ${line}")
  endif()
endforeach()

set(ENV{prefix} ${root}/usr)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{CMAKE_PREFIX_PATH})
string(REPLACE "|" ";" COMPILERS "${COMPILERS}")
set(path $ENV{PATH})
foreach(compiler IN LISTS COMPILERS)
  get_filename_component(tag ${compiler} NAME)
  # The README says c++: here it is this compiler.
  file(MAKE_DIRECTORY ${WORK_DIR}/${tag}/bin)
  file(CREATE_LINK ${compiler} ${WORK_DIR}/${tag}/bin/c++ SYMBOLIC)
  set(ENV{PATH} ${WORK_DIR}/${tag}/bin:${path})
  set(ENV{CXX} ${compiler})
  # Each consumer source with the README's command block and, for CMake, its project.
  set(sources consumer.cpp settings.cpp etcd.cpp consumer.cpp settings.cpp etcd.cpp)
  set(blocks "pkg-config" "pkg-config components" "pkg-config etcd" "cmake" "cmake" "cmake")
  set(projects "" "" "" "CMakeLists.txt" "CMakeLists.txt components" "CMakeLists.txt etcd")
  foreach(source block lists IN ZIP_LISTS sources blocks projects)
    string(MAKE_C_IDENTIFIER "${block} ${lists}" name)
    set(dir ${WORK_DIR}/${tag}/${name})
    consumer_folder(${dir} ${source} ${lists})
    readme_block("${block}" commands)
    execute_process(COMMAND sh -ec "${environment}${commands}" WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${tag}, ${source}: the README's \"${block}\" block failed (${status}):\n"
                         "${environment}${commands}\n${output}")
    else()
      string(REGEX MATCH "[^\n]*\n$" said "${output}")
      message(STATUS "${tag}, \"${block}\" ${lists}: ${said}")
    endif()
  endforeach()
  # A caller's newer standard holds: the pkg-config flags that follow it name none of their own.
  set(dir ${WORK_DIR}/${tag}/newer_standard)
  consumer_folder(${dir} newer_standard.cpp)
  set(commands "c++ -std=c++20 app.cpp $(pkg-config --cflags --libs vimo) -o app && ./app")
  execute_process(COMMAND sh -ec "${environment}${commands}" WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${tag}: a C++20 caller failed (${status}):\n${commands}\n${output}")
  endif()
endforeach()

# A consumer where the development files of the libraries behind vimo's are missing: pkg-config
# knows vimo's modules alone. The README's lines build it, by pkg-config and by CMake, with the
# etcd store's library too, and it runs on a file store of its own.
set(ENV{PATH} ${path})
list(GET COMPILERS 0 compiler)
set(ENV{CXX} ${compiler})
set(bare ${WORK_DIR}/no-dev-files)
file(MAKE_DIRECTORY ${bare}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${bare}/pkgconfig)
set(ENV{VIMO_STORE} ${bare}/attributes.db)
set(ENV{VIMO_KEY_FILE} ${bare}/secret.key)
foreach(module libcurl sqlite3 libsodium)
  execute_process(COMMAND sh -ec "${environment}! pkg-config --exists ${module}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "pkg-config still finds ${module}")
  endif()
endforeach()
set(sources etcd.cpp consumer.cpp consumer.cpp)
set(blocks "pkg-config etcd" "pkg-config components" "cmake")
set(projects "" "" "CMakeLists.txt components")
foreach(source block lists IN ZIP_LISTS sources blocks projects)
  string(MAKE_C_IDENTIFIER "${block} ${lists}" name)
  set(dir ${bare}/${name})
  consumer_folder(${dir} ${source} ${lists})
  readme_block("${block}" commands)
  file(REMOVE ${bare}/attributes.db ${bare}/attributes.db-wal ${bare}/attributes.db-shm)
  execute_process(COMMAND sh -ec "${environment}${commands}" WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR (source STREQUAL "consumer.cpp" AND NOT EXISTS ${bare}/attributes.db))
    message(SEND_ERROR "without the development files of vimo's libraries, the README's "
                       "\"${block}\" block failed (${status}), or made no file store:\n${output}")
  endif()
endforeach()
unset(ENV{PKG_CONFIG_LIBDIR})

# The installed tool runs as installed, without a loader path: under the prefix and staged by
# DESTDIR alike.
unset(ENV{LD_LIBRARY_PATH})
set(staged ${WORK_DIR}/staged)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${staged} ${CMAKE_COMMAND} --install ${build}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(tool ${root}/usr/bin/vimo ${staged}/usr/bin/vimo)
  execute_process(COMMAND ${tool} set consumer:/installed yes RESULT_VARIABLE status
                  ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "the installed ${tool} did not run (${status}): ${said}")
  endif()
endforeach()

# The installed tool with the etcd module reaches the etcd store (where nothing listens). With the
# module's library and CMake targets removed from the install, as a package that ships the module
# apart leaves it, the tool says which file it looked for where and what to install, the file
# store serves it as before, the CMake package serves the other components, and refuses the
# module's.
set(ENV{VIMO_ETCD_TIMEOUT_MS} 200)
set(tool ${root}/usr/bin/vimo)
set(etcd_get ${tool} --store etcd://127.0.0.1:1/package get consumer:/value)
execute_process(COMMAND ${etcd_get} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE said)
if(NOT status EQUAL 4 OR NOT said MATCHES "no etcd member of 127\\.0\\.0\\.1:1 answered")
  message(SEND_ERROR "the installed tool did not reach the etcd store (${status}): ${said}")
endif()
file(GLOB module_files ${libdir}/libvimo-persist-etcd.so* ${libdir}/cmake/vimo/vimoEtcdTargets*)
file(REMOVE ${module_files})
execute_process(COMMAND ${etcd_get} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE said)
string(REGEX MATCH "^0\\.[0-9]+|^[1-9][0-9]*" soversion "${VERSION}")  # as the soname has it
# The folder as the tool's run path leads to it.
set(loaded_from ${root}/usr/bin/../lib/${ARCHITECTURE})
string(CONCAT wanted "whose module libvimo-persist-etcd.so.${soversion} is not in ${loaded_from}, "
       "the folder of libvimo-persist: install the etcd module of vimo ${VERSION} in ${loaded_from}")
string(FIND "${said}" "${wanted}" at)
if(NOT status EQUAL 4 OR at EQUAL -1)
  message(SEND_ERROR "without the etcd module, the installed tool answered (${status}): ${said}")
endif()
execute_process(COMMAND ${tool} get consumer:/value RESULT_VARIABLE status OUTPUT_VARIABLE value)
if(NOT status EQUAL 0 OR NOT value STREQUAL "42\n")
  message(SEND_ERROR "without the etcd module, the file store gave '${value}' (${status})")
endif()
set(dir ${bare}/without-module)
consumer_folder(${dir} consumer.cpp "CMakeLists.txt components")
readme_block(cmake commands)
execute_process(COMMAND sh -ec "${environment}${commands}" WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(SEND_ERROR "without the etcd module, the CMake package failed (${status}):\n${output}")
endif()
set(dir ${bare}/etcd-without-module)
consumer_folder(${dir} etcd.cpp "CMakeLists.txt etcd")
execute_process(COMMAND sh -ec "${environment}${commands}" WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(status EQUAL 0 OR NOT output MATCHES "component persist_etcd, the etcd store's library, is not installed")
  message(SEND_ERROR "without the etcd module, the CMake package took its component:\n${output}")
endif()
