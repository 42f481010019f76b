# SPDX-License-Identifier: Apache-2.0
"""An OCI bundle as the README's container line makes one: a root that
holds the tool (with what the loader needs for it, nothing for the static
build), the CA, the template, /etc/hosts and the service, and whose process
is the entrypoint `/register-service -- /web ...`."""
import json
import os
import shutil

from harness import sandbox
from harness.case import HOSTS


def lay_bundle(directory, binary, pki, template, args, env, service):
    """The bundle at `directory`, for a runtime in the sandbox, where the
    case's directory is /case (the service notes its life there)."""
    root = os.path.join(directory, "rootfs")
    files = [*sandbox._tool_files(os.path.abspath(binary), "/register-service"), (service, "/web")]
    sandbox.copy_with_libraries(files, root)
    # A bare runtime writes no /etc/hosts: the image brings its own.
    os.makedirs(os.path.join(root, "etc"))
    open(os.path.join(root, "etc", "hosts"), "w").write(HOSTS)
    shutil.copy(os.path.join(pki, "ca.crt"), os.path.join(root, "ca.crt"))
    open(os.path.join(root, ".app.config"), "wb").write(template)
    for mount_point in ("proc", "dev", "case"):
        os.makedirs(os.path.join(root, mount_point), exist_ok=True)
    config = {
        "ociVersion": "1.0.2",
        "process": {"terminal": False, "user": {"uid": 0, "gid": 0}, "cwd": "/", "noNewPrivileges": True,
                    "args": ["/register-service", "--", "/web", *args],
                    "env": [f"{k}={v}" for k, v in {"SSL_CERT_FILE": "/ca.crt", **env}.items()]},
        "root": {"path": "rootfs", "readonly": True},
        "hostname": "web-1",
        "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"},
                   {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755"]},
                   {"destination": "/case", "type": "bind", "source": "/case", "options": ["rbind", "rw"]}],
        # No network namespace of its own: the container joins the
        # sandbox's, where the agent stand-in listens.
        "linux": {"namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}]},
    }
    json.dump(config, open(os.path.join(directory, "config.json"), "w"), indent=1)
