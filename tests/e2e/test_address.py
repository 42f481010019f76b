# SPDX-License-Identifier: Apache-2.0
"""API_REGISTRY_IP_FROM: the address registered, chosen by address, interface
or prefix among interfaces that the test makes in the sandbox's network
namespace (veth pairs with documentation addresses, which carry no traffic)."""
import pytest

from harness import HOSTS, REGISTERED, Dns, Template, agent, refused_at_start, registered

INTERFACES = {"eth0": ["2001:db8::5/64"], "eth1": ["198.51.100.7/24", "192.0.2.9/24"]}


@pytest.mark.parametrize("value, address", [
    ("eth1", "198.51.100.7"),     # an interface: its first IPv4 address
    ("eth0", "2001:db8::5"),      # else its first IPv6 one that is not link-local
    ("192.0.2.0/24", "192.0.2.9"),
    ("2001:db8::/32", "2001:db8::5"),
    ("203.0.113.9", "203.0.113.9"),  # an address is taken as it is
])
def test_the_address_comes_from_the_setting(run, value, address):
    out = run(template=b"[__IP__]", env={"API_REGISTRY_IP_FROM": value}, interfaces=INTERFACES,
              listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == f"[{address}]".encode()


def test_nothing_that_matches_lists_the_interfaces(run):
    out = run(template=b"[__IP__]", env={"API_REGISTRY_IP_FROM": "eth9"}, interfaces=INTERFACES, listeners=[agent()])
    assert out.status == 1 and len(out.messages) == 1 and out.requests == []
    line = out.messages[0]
    assert line.startswith('API_REGISTRY_IP_FROM="eth9": no such interface; this machine has lo 127.0.0.1 ::1')
    assert "eth1 198.51.100.7 192.0.2.9" in line and "eth0 " in line and "2001:db8::5" in line, line


@pytest.mark.parametrize("value, template, message", [
    # A value of no form is refused before the template is read...
    ("10.0.0.0/33", Template.NO_FILE,
     'API_REGISTRY_IP_FROM="10.0.0.0/33" is not an address, an interface name or a network prefix (such as '
     "10.0.0.0/8)"),
    ("eth 0", Template.NO_FILE,
     'API_REGISTRY_IP_FROM="eth 0" is not an address, an interface name or a network prefix (such as 10.0.0.0/8)'),
    # ...and one that matches nothing only where the address is needed, after it.
    ("eth9", Template.NO_FILE, "open /.app.config: no such file or directory"),
])
def test_order_of_the_failures(run, value, template, message):
    out = run(template=template, env={"API_REGISTRY_IP_FROM": value}, listeners=[agent()])
    refused_at_start(out, message)


def test_deregistration_takes_the_same_address(run):
    out = run(template=b'{"ID": "web-__IP__"}', env={"API_REGISTRY_IP_FROM": "eth1"}, interfaces=INTERFACES,
              listeners=[agent()], symlinks=[("register-service", "/sut/deregister-service")],
              command="/sut/deregister-service")
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == "/v1/agent/service/deregister/web-198.51.100.7"


FIX = ": set API_REGISTRY_IP_FROM to the address, interface or prefix to register"


@pytest.mark.parametrize("fields, line", [
    # A stock host name that resolves to a loopback address.
    ({"hosts": HOSTS.replace("192.0.2.10 web-1", "127.0.1.1 web-1")},
     "__IP__ is filled with 127.0.1.1, a loopback address to which the host name resolves, which the agent's clients "
     "cannot reach" + FIX),
    # A host name that resolves to nothing: the name itself goes in.
    ({"hostname": "web-dns", "dns": Dns()},
     '__IP__ is filled with the host name "web-dns", since it resolves to no address, and the agent\'s clients may '
     "not resolve it either" + FIX),
])
def test_an_address_that_is_probably_wrong_is_said_before_sending(run, fields, line):
    out = run(template=b'{"Address": "__IP__"}', listeners=[agent()], **fields)
    assert (out.status, out.messages) == (0, [line, REGISTERED])
    # Its dry run says it too, in the same words.
    out = run(template=b'{"Name": "web", "Address": "__IP__"}', args=["--dry-run"], listeners=[agent()], **fields)
    assert (out.status, out.messages[0], out.requests) == (0, line, [])
    # Not without the marker, nor with the address chosen, nor when nothing is sent.
    registered(run(template=b'{"Address": "10.0.0.1"}', listeners=[agent()], **fields))
    registered(run(template=b'{"Address": "__IP__"}', env={"API_REGISTRY_IP_FROM": "203.0.113.9"},
                   listeners=[agent()], **fields))
    out = run(template=b'{"Address": "__IP__"}', env={"API_REGISTRY_PORT": "x"}, listeners=[agent()], **fields)
    assert out.status == 1 and len(out.messages) == 1 and "__IP__" not in out.messages[0]
