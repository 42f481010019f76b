# SPDX-License-Identifier: Apache-2.0
# AddressSanitizer plus UndefinedBehaviorSanitizer for the project's own
# targets, through an INTERFACE target that they link; off by default, on in
# one CI pass.
option(REGISTER_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(project_sanitizers INTERFACE)
if(REGISTER_SANITIZE)
  target_compile_options(project_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                      -fno-sanitize-recover=all)
  target_link_options(project_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
