# nlohmann-json, which is headers alone, as the target vimo_json: the package where the build runs
# on its host; in a cross build for Windows, which finds no package of the host, the host's
# headers by themselves, copied into the build where no other host header lies beside them.
include_guard(GLOBAL)
add_library(vimo_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(VIMO_NLOHMANN_JSON_FOLDER nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
    REQUIRED)
  file(COPY ${VIMO_NLOHMANN_JSON_FOLDER}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-headers)
  target_include_directories(vimo_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/json-headers)
else()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(vimo_json INTERFACE nlohmann_json::nlohmann_json)
endif()
