# SPDX-License-Identifier: Apache-2.0
# Configures the project for another default agent host and checks that its
# manual page gives that host as API_REGISTRY_ADDR's default.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DREGISTER_BUILD_TESTS=OFF
                        -DREGISTER_DEFAULT_REGISTRY_HOST=agent-host
                RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring with another default host failed")
endif()
file(READ ${WORK}/register-service.1 page)
string(FIND "${page}" "Default:\n.BR agent-host ." at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page does not give the build's default host")
endif()
file(REMOVE_RECURSE ${WORK})
