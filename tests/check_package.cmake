# Installs the build in BUILD_DIR to a fresh prefix under WORK_DIR, then builds and runs the
# consumer project against it, through find_package and, where PKG_CONFIG is given, pkg-config.
# Inputs: BUILD_DIR, WORK_DIR, SOURCE_DIR (the consumer), CXX, optional TOOLCHAIN, EMULATOR,
# PKG_CONFIG.
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G Ninja
    -Dvimo_DIR=${prefix}/lib/cmake/vimo -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
execute_process(COMMAND ${configure} COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake COMMAND_ERROR_IS_FATAL ANY
                OUTPUT_QUIET)

if(EMULATOR)
  # Windows finds DLLs beside the program: run it from the installed bin folder.
  file(COPY ${WORK_DIR}/cmake/consumer.exe DESTINATION ${prefix}/bin)
  set(run ${EMULATOR} ${prefix}/bin/consumer.exe)
else()
  set(run ${WORK_DIR}/cmake/consumer)
endif()
execute_process(COMMAND ${run} COMMAND_ERROR_IS_FATAL ANY)

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs vimo OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/consumer.cpp ${flags}
                          -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/pkg-consumer
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${WORK_DIR}/pkg-consumer COMMAND_ERROR_IS_FATAL ANY)
endif()
