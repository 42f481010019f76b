# SPDX-License-Identifier: Apache-2.0
"""Agents that enforce ACLs and verify their clients: the token and the
client certificate, and what happens while they are unset."""
import pytest

from harness import URL, Nginx, agent, failed_with, refused_at_start, registered
TOKEN = "6f2b9c1e-token-d4a8"
VERIFY_CLIENTS = "ssl_verify_client on; ssl_client_certificate /pki/ca.crt;"


def identity(cert, key):
    return {"API_REGISTRY_CLIENT_CERT": f"/pki/{cert}", "API_REGISTRY_CLIENT_KEY": f"/pki/{key}"}


def test_registers_with_client_certificate_and_token(run):
    out = run(nginx=Nginx(VERIFY_CLIENTS), env={**identity("client.crt", "client.key"), "API_REGISTRY_TOKEN": TOKEN})
    registered(out)
    [seen] = out.nginx_requests()
    assert (seen["client_verify"], seen["token"], seen["status"]) == ("SUCCESS", TOKEN, "201")


@pytest.mark.parametrize("env, cause", [
    ({}, "agent answered with status 400: "),
    (identity("rogue-client.crt", "rogue-client.key"), "agent answered with status 400: "),
    (identity("client.crt", "wrong.key"), "client key /pki/wrong.key does not match client certificate /pki/client.crt"),
    (identity("missing.crt", "client.key"), "API_REGISTRY_CLIENT_CERT: open /pki/missing.crt: no such file or directory"),
    (identity("client.crt", "ca.crt"), "client key /pki/ca.crt: no PEM private key in the file"),
    (identity("client.key", "client.key"), "client certificate /pki/client.key: no PEM certificate in the file"),
    (identity("client.crt", "client-encrypted.key"),
     "client key /pki/client-encrypted.key: the key is protected by a passphrase, which is not supported"),
])
def test_refused_without_the_right_client_certificate(run, env, cause):
    failed_with(run(nginx=Nginx(VERIFY_CLIENTS), env=env), f'Put "{URL}": {cause}')


@pytest.mark.parametrize("only", ["API_REGISTRY_CLIENT_CERT", "API_REGISTRY_CLIENT_KEY"])
def test_half_a_client_identity_is_a_fatal_setting(run, only):
    out = run(nginx=Nginx(VERIFY_CLIENTS), env={only: "/pki/client.crt"})
    refused_at_start(out, f"API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only {only} is set")
    assert out.nginx_requests() == []


@pytest.mark.parametrize("token", ["line\nbreak", "carriage\rreturn", "tab\there", "nul\x7f"])
def test_token_with_a_control_character_is_fatal(run, token):
    out = run(listeners=[agent()], env={"API_REGISTRY_TOKEN": token})
    refused_at_start(out, "API_REGISTRY_TOKEN holds a line break or another control character")
    assert out.requests == []


def test_token_goes_only_to_the_agent(run):
    # Another port of the agent's own host is another service: no token.
    out = run(env={"API_REGISTRY_TOKEN": TOKEN}, listeners=[
        agent(replies=[{"status": 307, "headers": [["Location", "/v1/again"]]},
                       {"status": 307, "headers": [["Location", "https://registry:8502/v1/y"]]}]),
        agent(name="same-host", port=8502,
              replies=[{"status": 307, "headers": [["Location", "https://other.test:8443/v1/x"]]}]),
        agent(name="other", host="127.0.0.3", port=8443, replies=[{"status": 200}])])
    registered(out)
    tokens = [(r["listener"], dict(r["headers"]).get("X-Consul-Token")) for r in out.requests]
    assert tokens == [("agent", TOKEN), ("agent", TOKEN), ("same-host", None), ("other", None)]


def test_token_never_reaches_the_log(run):
    out = run(env={"API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=[{"status": 403, "body": f"ACL not found for token {TOKEN}"}])])
    failed_with(out, f'Put "{URL}": ', "agent answered with status 403: ACL not found for token ***")
    assert TOKEN.encode() not in out.stderr
