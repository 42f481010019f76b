# SPDX-License-Identifier: Apache-2.0
# project_hardening: the distribution's hardening flags for every target of
# the project's own: fortified functions, stack protection, and a read-only
# relocation table bound at start (-z relro -z now), as dpkg-buildflags gives
# them to Debian's own packages. A network tool in a distribution is built
# so. Off under the sanitizers, which bring their own checks.
option(REGISTER_HARDENING "Build with the distribution's hardening flags" ON)
add_library(project_hardening INTERFACE)
# The compile flags alone, also for the libraries that the self-contained
# builds compile themselves: they parse what the network sends.
set(REGISTER_HARDENING_COMPILE_FLAGS)
if(REGISTER_HARDENING AND NOT REGISTER_SANITIZE)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  set(_flags)
  if(DPKG_BUILDFLAGS)
    foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
      # A cross build asks for its host architecture's flags.
      set(_host)
      if(REGISTER_DEB_HOST_ARCH)
        set(_host DEB_HOST_ARCH=${REGISTER_DEB_HOST_ARCH})
      endif()
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_host}
                              ${DPKG_BUILDFLAGS} --get ${_kind}
                      OUTPUT_VARIABLE _got OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(_got UNIX_COMMAND "${_got}")
      list(APPEND _flags ${_got})
    endforeach()
  else()
    # What dpkg-buildflags gives on Debian 12, where it is not installed.
    set(_flags -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,relro -Wl,-z,now)
  endif()
  # Only the hardening flags: optimisation, debug information and warnings
  # stay the build type's and the project's own.
  foreach(_flag ${_flags})
    if(_flag MATCHES "^-D_FORTIFY_SOURCE|^-fstack-protector|^-fstack-clash-protection|^-fcf-protection|^-mbranch-protection")
      target_compile_options(project_hardening INTERFACE ${_flag})
      list(APPEND REGISTER_HARDENING_COMPILE_FLAGS ${_flag})
    elseif(_flag MATCHES "^-Wl,-z,")
      target_link_options(project_hardening INTERFACE ${_flag})
    endif()
  endforeach()
endif()
