# SPDX-License-Identifier: Apache-2.0
# project_position: how the executable is laid out. Position-independent by
# default. The self-contained and static builds are not: with everything
# linked in, relocating a PIE at start-up dirties about 0.4 MiB of pages, a
# tenth of the run's memory; and their code goes in sections of its own, so
# that the link drops what the tool never calls.
add_library(project_position INTERFACE)
if(REGISTER_SELF_CONTAINED)
  target_compile_options(project_position INTERFACE -fno-pie -ffunction-sections -fdata-sections)
  target_link_options(project_position INTERFACE -no-pie LINKER:--gc-sections)
endif()
