# SPDX-License-Identifier: Apache-2.0
# Warnings for the project's own targets, linked PRIVATE so that they never
# leak into anything that consumes them.
option(REGISTER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow          # a local that hides another: a classic source of wrong-variable bugs
  -Wconversion      # silent narrowing between sizes and signedness
  -Wsign-conversion
  -Wnon-virtual-dtor
  -Wold-style-cast
  -Wnull-dereference
  -Wimplicit-fallthrough)
if(REGISTER_WARNINGS_AS_ERRORS)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
