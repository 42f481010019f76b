# SPDX-License-Identifier: Apache-2.0
"""What a run's outcome is expected to be, in the words a test uses."""

REGISTERED = "Successfully registered"
PATH = "/v1/agent/service/register?replace-existing-checks=true"
URL = f"https://registry:8501{PATH}"


def registered(out):
    """Status 0 and the one success line."""
    assert (out.status, out.messages) == (0, [REGISTERED]), out.stderr


def refused_at_start(out, message):
    """Status 1 and one line: a setting or an input that ends the run before
    anything is sent."""
    assert (out.status, out.messages) == (1, [message]), out.stderr


def failed(out, text):
    """Status 1 and the same line twice: the failure, then the run's last word."""
    assert (out.status, out.messages) == (1, [text, text]), out.stderr


def put_failed(out, cause, url=URL):
    """Status 1 and the same line twice: the PUT to `url` failed with `cause`."""
    failed(out, f'Put "{url}": {cause}')


def failed_with(out, start="", part=""):
    """Status 1 and the same line twice, which begins with `start` and holds `part`."""
    assert out.status == 1 and len(out.messages) == 2 and out.messages[0] == out.messages[1], out.stderr
    assert out.messages[0].startswith(start) and part in out.messages[0], out.messages
