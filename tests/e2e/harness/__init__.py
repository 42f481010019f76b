# SPDX-License-Identifier: Apache-2.0
"""The end-to-end harness: the real binary in a bubblewrap sandbox of its
own, with real and scripted peers in its network namespace.

A test describes a run as data (the sandbox, the peers and their replies,
the tool's environment) and checks the outcome with the helpers of expect."""
from harness.case import HOSTS, Case, Dns, Nginx, Peers, Sandbox, SServer, Template, Tinyproxy
from harness.expect import PATH, REGISTERED, URL, failed, failed_with, put_failed, refused_at_start, registered
from harness.peers import agent, redirect

__all__ = ["HOSTS", "Case", "Dns", "Nginx", "Peers", "Sandbox", "SServer", "Template", "Tinyproxy", "PATH", "REGISTERED",
           "URL", "failed", "failed_with", "put_failed", "refused_at_start", "registered", "agent", "redirect"]
