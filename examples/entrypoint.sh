#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Container entrypoint for images that have a shell and need steps of their
# own: register this instance with the registry agent, run the service, and
# deregister when it stops. Where nothing else is needed,
# `register-service -- /usr/bin/web --port 8080` does all of this alone.
#   ENTRYPOINT ["/entrypoint.sh"]
#   CMD ["/usr/bin/web", "--port", "8080"]
# The template is mounted at /.app.config (or where API_REGISTRY_TEMPLATE
# says); the agent's address, port and token come from the container's
# environment (see register-service(1)).
#
# A refused registration leaves the service unstarted. On TERM or INT the
# instance is deregistered first, so that no new traffic is routed to it
# while it stops; then the service gets TERM (a shell starts a background
# command with INT ignored, so INT is passed on as TERM), and the entrypoint
# exits with the service's status. A stop that comes during the
# registration abandons it and undoes it, since its PUT may have landed, and
# the service never starts. A service that ends by itself is deregistered
# too. deregister-service is bounded by API_REGISTRY_STOP_TIMEOUT, whatever
# API_REGISTRY_WAIT gives the registration.
service=
registering=
stopping=

stop() {
  stopping=yes
  if [ -z "$service" ]; then
    if [ -n "$registering" ]; then
      kill -s TERM "$registering" 2>/dev/null
      wait "$registering"
    fi
    deregister-service
    exit 143
  fi
  deregister-service
  kill -s TERM "$service" 2>/dev/null
}
# Set before the registration, so that no stop is lost while it runs.
trap stop TERM INT

register-service &
registering=$!
status=0
wait "$registering" || status=$?
registering=
[ "$status" -eq 0 ] || exit 1

"$@" &
service=$!

# A trapped signal ends a wait early; wait again until the service is gone.
status=0
wait "$service" || status=$?
while kill -0 "$service" 2>/dev/null; do
  status=0
  wait "$service" || status=$?
done
[ -n "$stopping" ] || deregister-service
exit "$status"
