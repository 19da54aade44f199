# Configures the project in SOURCE_DIR under WORK_DIR as a packager would, once per case: the etcd
# store is built where libcurl is found, left out with the reason where it is not, and a build
# that asks for it (VIMO_WITH_ETCD=ON) fails with the reason when it cannot be had. pkg-config
# without libcurl is one whose folder holds only the modules the durable store needs.
# Inputs: SOURCE_DIR, WORK_DIR, PKG_CONFIG.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(no_curl ${WORK_DIR}/pkgconfig-without-libcurl)
file(MAKE_DIRECTORY ${no_curl})
foreach(module sqlite3 libsodium)
  execute_process(COMMAND ${PKG_CONFIG} --variable=pcfiledir ${module} OUTPUT_VARIABLE pc_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS ${pc_dir}/${module}.pc)
    file(COPY_FILE ${pc_dir}/${module}.pc ${no_curl}/${module}.pc)
  endif()
endforeach()

# Each case: a name, the pkg-config folder ("" for the system's), the options (|-separated),
# whether the configure succeeds, and what it says.
set(cases
  "found" "" "" TRUE "the etcd store is built"
  "missing" "${no_curl}" "" TRUE
    "the etcd store is not built: it needs libcurl, which pkg-config does not find"
  "asked, missing" "${no_curl}" "-DVIMO_WITH_ETCD=ON" FALSE
    "VIMO_WITH_ETCD=ON, but the etcd store needs libcurl"
  "asked, no durable store" "" "-DVIMO_WITH_ETCD=ON|-DVIMO_WITH_SQLITE=OFF" FALSE
    "VIMO_WITH_ETCD=ON, but the etcd store needs the durable store"
  "turned off" "" "-DVIMO_WITH_ETCD=OFF" TRUE "the etcd store is not built (VIMO_WITH_ETCD=OFF)"
  "not a choice" "" "-DVIMO_WITH_ETCD=maybe" FALSE "it takes ON, OFF or AUTO")
set(index 0)
while(cases)
  list(POP_FRONT cases name pc_dir options succeeds said)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" options "${options}")
  set(environment "")
  if(pc_dir)
    set(environment -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH=)
  else()
    set(environment -E env)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${environment} ${CMAKE_COMMAND} -S ${SOURCE_DIR}
                  -B ${WORK_DIR}/${index} -G Ninja -DVIMO_BUILD_TESTS=OFF -DVIMO_BUILD_TOOLS=OFF
                  -DVIMO_BUILD_EXAMPLES=OFF ${options}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(status EQUAL 0)
    set(succeeded TRUE)
  else()
    set(succeeded FALSE)
  endif()
  string(FIND "${output}" "${said}" at)
  if(NOT succeeded STREQUAL succeeds OR at EQUAL -1)
    message(SEND_ERROR "${name}: the configure succeeded: ${succeeded}, not ${succeeds}, or did "
                       "not say \"${said}\":\n${output}")
  endif()
endwhile()
