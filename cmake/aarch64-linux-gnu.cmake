# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm (aarch64) with Debian's cross compiler:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DREGISTER_STATIC=ON
# The C library, the kernel's headers and the libraries that the static
# build links (OpenSSL's static archives, and GoogleTest and the JSON parser
# for the tests) are Debian's own arm64 packages of this release, fetched
# with apt into a root in the build tree and kept current by their versions.
# The cross toolchain's own copy of the C library (libc6-dev-arm64-cross)
# lags the point releases' security updates: its headers and libc.a are
# never used; only the compiler, libstdc++ and libgcc are the toolchain's.
# Programs built here run under qemu-aarch64-static, named to CMake as the
# emulator; nothing is registered with the kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# The architecture as Debian names it, for dpkg-buildflags and the packages.
set(REGISTER_DEB_HOST_ARCH arm64)

# The root: fetched by the top-level configure, and there kept current by
# its versions (cmake/Curl.cmake asks once the project is set up); every
# try_compile and sub-build finds it through REGISTER_SYSROOT.
if(NOT REGISTER_SYSROOT)
  set(REGISTER_SYSROOT ${CMAKE_BINARY_DIR}/_debian-arm64)
endif()
set(REGISTER_SYSROOT ${REGISTER_SYSROOT} CACHE PATH "Debian's arm64 packages, unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REGISTER_SYSROOT)
set(REGISTER_SYSROOT_PACKAGES libc6 libc6-dev linux-libc-dev libssl-dev libgtest-dev nlohmann-json3-dev)
set(REGISTER_SYSROOT_FETCH ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-debian-sysroot)
if(NOT EXISTS ${REGISTER_SYSROOT}/fetched)
  execute_process(COMMAND ${REGISTER_SYSROOT_FETCH} ${REGISTER_SYSROOT} arm64 ${REGISTER_SYSROOT_PACKAGES}
                  RESULT_VARIABLE _fetched)
  if(NOT _fetched EQUAL 0)
    message(FATAL_ERROR "fetching Debian's arm64 packages failed (needs apt-get and dpkg-dev)")
  endif()
endif()
set(_root ${REGISTER_SYSROOT}/root)

# The compiler's own include directories, less the cross C library's, then
# the root's: -nostdinc, since the cross library's directory would otherwise
# come first whatever --sysroot says.
function(_register_includes language out)
  if(language STREQUAL "C")
    set(kind c)
  else()
    set(kind c++)
  endif()
  execute_process(COMMAND ${CMAKE_${language}_COMPILER} -x ${kind} -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE verbose)
  string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" _ "${verbose}")
  string(REPLACE "\n" ";" listed "${CMAKE_MATCH_1}")
  set(flags -nostdinc)
  foreach(directory ${listed})
    string(STRIP "${directory}" directory)
    get_filename_component(directory "${directory}" REALPATH)
    # The cross C library's, and the machine's own /usr/include, which the
    # compiler lists as its default root's.
    if(directory STREQUAL "" OR directory MATCHES "/aarch64-linux-gnu/include$" OR directory STREQUAL "/usr/include")
      continue()
    endif()
    list(APPEND flags -isystem ${directory})
  endforeach()
  list(APPEND flags -isystem ${_root}/usr/include/aarch64-linux-gnu -isystem ${_root}/usr/include)
  string(JOIN " " flags ${flags})
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
_register_includes(C _c_includes)
_register_includes(CXX _cxx_includes)
set(CMAKE_C_FLAGS_INIT "${_c_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_cxx_includes}")
# For the sub-builds, whose own C flags would replace the INIT ones.
set(REGISTER_CROSS_C_FLAGS "${_c_includes}")
# The root's start files and libraries before the toolchain's.
set(_libraries "--sysroot=${_root} -B${_root}/usr/lib/aarch64-linux-gnu/ -L${_root}/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_libraries}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_libraries}")

# Libraries, headers and CMake packages from the root alone; programs from
# the machine.
set(CMAKE_FIND_ROOT_PATH ${_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
