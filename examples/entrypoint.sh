#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Container entrypoint: register this instance with the registry agent, run
# the service, and deregister when it stops.
#   ENTRYPOINT ["/entrypoint.sh"]
#   CMD ["/usr/bin/web", "--port", "8080"]
# The template is mounted at /.app.config; the agent's address, port and
# token come from the container's environment (see register-service(1)).
#
# A refused registration leaves the service unstarted. On TERM or INT the
# instance is deregistered first, so that no new traffic is routed to it
# while it stops; then the service gets TERM (a shell starts a background
# command with INT ignored, so INT is passed on as TERM), and the entrypoint
# exits with the service's status. A service that ends by itself is
# deregistered too.
register-service || exit 1

"$@" &
service=$!
stopping=

stop() {
  stopping=yes
  deregister-service
  kill -s TERM "$service" 2>/dev/null
}
trap stop TERM INT

# A trapped signal ends a wait early; wait again until the service is gone.
status=0
wait "$service" || status=$?
while kill -0 "$service" 2>/dev/null; do
  status=0
  wait "$service" || status=$?
done
[ -n "$stopping" ] || deregister-service
exit "$status"
