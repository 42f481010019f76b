# SPDX-License-Identifier: Apache-2.0
# debian_fetch(DIR WHAT COMMAND...): what COMMAND fetches from Debian's
# archive into DIR (sources, or another architecture's packages), fetched
# again when the release offers other versions than DIR/fetched names (a
# security update). COMMAND takes --versions first to print what is offered;
# offline, DIR is kept as it is.
function(debian_fetch dir what)
  set(fetched_versions "")
  if(EXISTS ${dir}/fetched)
    file(READ ${dir}/fetched fetched_versions)
    list(GET ARGN 0 script)
    list(SUBLIST ARGN 1 -1 arguments)
    execute_process(COMMAND ${script} --versions ${arguments}
                    OUTPUT_VARIABLE offered RESULT_VARIABLE asked ERROR_QUIET)
    if(NOT asked EQUAL 0)
      message(STATUS "Could not ask apt for the current ${what}: keeping those in ${dir}")
    elseif(NOT offered STREQUAL fetched_versions)
      message(STATUS "Debian offers other ${what} than those in ${dir}: fetching them")
      set(fetched_versions "")
    endif()
  endif()
  if(fetched_versions STREQUAL "")
    message(STATUS "Fetching the ${what} into ${dir}")
    file(REMOVE ${dir}/fetched)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "fetching the ${what} failed (needs apt-get and dpkg-dev)")
    endif()
  endif()
endfunction()
