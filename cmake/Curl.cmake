# SPDX-License-Identifier: Apache-2.0
# register_curl: libcurl and OpenSSL for the tool, found or built.
#
# By default the system's libcurl and OpenSSL are linked as shared libraries.
# REGISTER_SELF_CONTAINED makes a register-service whose only shared
# libraries are glibc's, for minimal container images: libcurl and nghttp2
# are built from this Debian release's own source packages (fetched with apt
# into the build tree) with only what a registration uses, and linked
# statically with Debian's static OpenSSL.
option(REGISTER_SELF_CONTAINED "Link libcurl, nghttp2 and OpenSSL statically: glibc is the only shared library" OFF)
# REGISTER_STATIC goes one step further: libc too is linked in, so that the
# executable needs no loader and no shared library at all, for images that
# have no glibc (a static service's scratch image, a musl-based one).
option(REGISTER_STATIC "Link everything statically, libc included: no loader, no shared library" OFF)
# The static build is self-contained too; the cache keeps what the user set.
if(REGISTER_STATIC)
  set(REGISTER_SELF_CONTAINED ON)
endif()

# A cross build's root of Debian's packages (cmake/aarch64-linux-gnu.cmake)
# is kept current the same way.
if(REGISTER_SYSROOT_FETCH)
  if(NOT REGISTER_STATIC)
    message(FATAL_ERROR "a cross build is the static one: give -DREGISTER_STATIC=ON")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/DebianFetch.cmake)
  debian_fetch(${REGISTER_SYSROOT} "Debian ${REGISTER_DEB_HOST_ARCH} packages" ${REGISTER_SYSROOT_FETCH}
               ${REGISTER_SYSROOT} ${REGISTER_DEB_HOST_ARCH} ${REGISTER_SYSROOT_PACKAGES})
endif()

if(NOT REGISTER_SELF_CONTAINED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_library(register_curl INTERFACE)
  target_link_libraries(register_curl INTERFACE CURL::libcurl OpenSSL::SSL)
  return()
endif()

set(_sources ${CMAKE_BINARY_DIR}/_debian-sources)
set(_prefix ${CMAKE_BINARY_DIR}/_static)

# Fetched again when the release offers other versions (a security update).
include(${CMAKE_CURRENT_LIST_DIR}/DebianFetch.cmake)
debian_fetch(${_sources} "Debian sources of curl and nghttp2"
             ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source ${_sources} curl nghttp2)
# Exactly one unpacked tree of each: two would leave the build's choice to
# the order of a directory listing.
foreach(_package curl nghttp2)
  file(GLOB _tree LIST_DIRECTORIES true ${_sources}/src/${_package}-*)
  list(FILTER _tree EXCLUDE REGEX "\\.(dsc|tar\\..*|asc)$")
  list(LENGTH _tree _trees)
  if(NOT _trees EQUAL 1)
    message(FATAL_ERROR "expected one unpacked source tree of ${_package} in ${_sources}/src, found ${_trees}")
  endif()
  set(_${_package}_source ${_tree})
endforeach()

include(ExternalProject)
# Built as Debian builds its own packages, hardened, and in sections of
# their own, so that the link keeps only what the tool calls.
string(JOIN " " _external_c_flags ${REGISTER_HARDENING_COMPILE_FLAGS} -ffunction-sections -fdata-sections
       ${REGISTER_CROSS_C_FLAGS})
# The C compiler is the one found for the tool's build, named to the
# sub-builds rather than left to their own search.
enable_language(C)
set(_common_args
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_FLAGS=${_external_c_flags}"
  -DCMAKE_INSTALL_PREFIX=${_prefix}
  -DCMAKE_INSTALL_LIBDIR=lib)
# A cross build passes its toolchain and root on, so that the libraries are
# built for the same machine and against the same C library.
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  list(APPEND _common_args -DCMAKE_TOOLCHAIN_FILE=${_toolchain} -DREGISTER_SYSROOT=${REGISTER_SYSROOT})
endif()

ExternalProject_Add(static_nghttp2
  SOURCE_DIR ${_nghttp2_source}
  CMAKE_ARGS ${_common_args}
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
  BUILD_BYPRODUCTS ${_prefix}/lib/libnghttp2.a)

# HTTPS and HTTP/2, proxies, the threaded resolver and OpenSSL; nothing else.
# The CA defaults are Debian's, so that the system store is found as the
# ordinary build finds it.
ExternalProject_Add(static_curl
  DEPENDS static_nghttp2
  SOURCE_DIR ${_curl_source}
  CMAKE_ARGS ${_common_args}
    -DCMAKE_PREFIX_PATH=${_prefix}
    -DNGHTTP2_INCLUDE_DIR=${_prefix}/include -DNGHTTP2_LIBRARY=${_prefix}/lib/libnghttp2.a
    -DBUILD_CURL_EXE=OFF -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DHTTP_ONLY=ON -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DENABLE_IPV6=ON
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
    -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_HSTS=ON
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON
    -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_LIBCURL_OPTION=ON
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  BUILD_BYPRODUCTS ${_prefix}/lib/libcurl.a)

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

file(MAKE_DIRECTORY ${_prefix}/include)
add_library(register_curl INTERFACE)
add_dependencies(register_curl static_curl)
target_include_directories(register_curl INTERFACE ${_prefix}/include)
target_compile_definitions(register_curl INTERFACE CURL_STATICLIB)
target_link_libraries(register_curl INTERFACE
  ${_prefix}/lib/libcurl.a ${_prefix}/lib/libnghttp2.a OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
