#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Container entrypoint: register this instance with the registry agent, then
# become the service itself (exec keeps it PID 1, so it gets the signals).
#   ENTRYPOINT ["/entrypoint.sh"]
#   CMD ["/usr/bin/web", "--port", "8080"]
# The template is mounted at /.app.config; the agent's address, port and
# token come from the container's environment (see register-service(1)).
set -e
register-service
exec "$@"
