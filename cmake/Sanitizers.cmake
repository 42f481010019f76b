# SPDX-License-Identifier: Apache-2.0
# AddressSanitizer plus UndefinedBehaviorSanitizer for the whole build; off by
# default, on in one CI pass.
option(REGISTER_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(REGISTER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
