# Settles VIMO_WITH_ETCD to ON or OFF for the rest of the build. AUTO builds the etcd store where
# libcurl is found and the durable store is built; ON asks for it, and fails with the reason when
# it cannot be built, rather than leaving it out unsaid.
string(TOUPPER "${VIMO_WITH_ETCD}" etcd_choice)
if(etcd_choice STREQUAL "AUTO")
  set(etcd_asked FALSE)
elseif(etcd_choice MATCHES "^(ON|YES|TRUE|Y|1)$")
  set(etcd_asked TRUE)
elseif(etcd_choice MATCHES "^(OFF|NO|FALSE|N|0)$")
  set(VIMO_WITH_ETCD OFF)
  message(STATUS "vimo: the etcd store is not built (VIMO_WITH_ETCD=OFF)")
  return()
else()
  message(FATAL_ERROR "VIMO_WITH_ETCD is '${VIMO_WITH_ETCD}': it takes ON, OFF or AUTO")
endif()

set(etcd_missing "")
if(NOT VIMO_WITH_SQLITE)
  string(CONCAT etcd_missing "the durable store, whose key file seals the etcd store's secrets "
                            "(VIMO_WITH_SQLITE is OFF)")
else()
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(CURL QUIET IMPORTED_TARGET GLOBAL libcurl)
  endif()
  if(NOT CURL_FOUND)
    set(etcd_missing "libcurl, which pkg-config does not find (Debian: libcurl4-openssl-dev)")
  endif()
endif()

if(etcd_missing STREQUAL "")
  set(VIMO_WITH_ETCD ON)
  message(STATUS "vimo: the etcd store is built")
elseif(etcd_asked)
  message(FATAL_ERROR "VIMO_WITH_ETCD=ON, but the etcd store needs ${etcd_missing}. Provide "
                      "it, or leave VIMO_WITH_ETCD at AUTO or OFF to build without the store.")
else()
  set(VIMO_WITH_ETCD OFF)
  message(STATUS "vimo: the etcd store is not built: it needs ${etcd_missing}; "
                 "-DVIMO_WITH_ETCD=ON asks for it")
endif()
