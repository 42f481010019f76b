#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The registration benchmark: register-service against the curl command line
(and a bare-libcurl floor) doing the same PUT to the same agent, nginx over
TLS with HTTP/2, whose CA sits in a system-style trust store (Debian's CA
certificates plus the test CA, as a bundle and a hashed directory).

    bench.py --tool PATH --floor PATH --measure PATH [--tool-self-contained PATH] [--tool-static PATH]
             [--tool-arm64 PATH --emulator PATH]
             [--rounds N]
             [--template-size SIZE]

--template-size (such as 2K, 1M, 20M) replaces the example template with a
document of that size holding a marker every 64 bytes, for the cost of
large templates.

Runs are interleaved round by round inside one sandbox, so that the sandbox's
own start-up is never measured; each is timed from fork to wait4 by the small
static `measure`, which also reports its peak RSS, and the median of a command
that does nothing (/bin/true) is taken off every wall time as the cost of
starting a process.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import tempfile

from harness import Case, Nginx, Peers, Sandbox, agent, pki, sandbox

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

URL = "https://registry:8501/v1/agent/service/register?replace-existing-checks=true"
# The example template's service, "web-__IP__", at the sandbox's address.
DEREGISTER_URL = "https://registry:8501/v1/agent/service/deregister/web-192.0.2.10"


def system_style_store(directory, test_ca):
    """Debian's CA certificates and the test CA, each in a file with its hash
    link, and all of them in ca-certificates.crt."""
    cas = sorted(glob.glob("/usr/share/ca-certificates/mozilla/*.crt")) + [test_ca]
    os.makedirs(directory)
    for index, path in enumerate(cas):
        with open(os.path.join(directory, f"{index:03d}.pem"), "w") as f:
            f.write(open(path).read())
    subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
    with open(os.path.join(directory, "ca-certificates.crt"), "w") as bundle:
        for path in cas:
            bundle.write(open(path).read())
    return len(cas)


def sized_template(size):
    """A JSON document of `size` bytes with a marker in every 64-byte line."""
    line = b'"__IP__' + b"x" * 54 + b'",\n'
    assert len(line) == 64
    body = line * max((size - 2) // 64, 1)
    return b"[" + body[:-2] + b"\n" + b" " * (size - len(body) - 1) + b"]"


def parse_size(text):
    scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:].upper(), 1)
    return int(text.rstrip("KkMm")) * scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--tool-self-contained")
    parser.add_argument("--tool-static")
    parser.add_argument("--tool-arm64", help="the static build for aarch64, counted under --emulator")
    parser.add_argument("--emulator", help="qemu-aarch64-static")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--template-size", type=parse_size, help="a generated template of this size (2K, 1M, 20M)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="register-bench-")
    pki.main(os.path.join(work, "pki"))
    store = os.path.join(work, "store")
    count = system_style_store(store, os.path.join(work, "pki", "ca.crt"))

    commands = {
        "baseline": ["/bin/true"],
        "register-service": ["/sut/register-service"],
        "curl": ["/usr/bin/curl", "-sS", "-o", "/dev/null", "-X", "PUT", "--data-binary", "@/.app.config", URL],
        "libcurl floor": ["/bench-bin/floor", "/.app.config", URL],
    }
    binds = [(os.path.abspath(args.floor), "/bench-bin/floor"), (os.path.abspath(args.measure), "/bench-bin/measure")]
    if args.tool_self_contained:
        commands["register-service (self-contained)"] = ["/bench-bin/register-service-self-contained"]
        binds.append((os.path.abspath(args.tool_self_contained), "/bench-bin/register-service-self-contained"))
    if args.tool_static:
        commands["register-service (static)"] = ["/bench-bin/register-service-static"]
        binds.append((os.path.abspath(args.tool_static), "/bench-bin/register-service-static"))
    emulated = {}
    # Traced one instruction a line, a large template's registration runs
    # past the exchange's 60 s bound under the emulator: the count is the
    # example template's alone.
    if args.tool_arm64 and not args.template_size:
        emulated["register-service (static, arm64)"] = ["/bench-bin/register-service-arm64"]
        binds += [(os.path.abspath(args.tool_arm64), "/bench-bin/register-service-arm64"),
                  (shutil.which(args.emulator) or args.emulator, "/bench-bin/emulator")]
    supervise = None
    if not args.template_size:  # a generated template names no service
        # The supervisor with a service that ends at once: a registration, a
        # fork and an exec, and the deregistration that the service's end makes.
        commands["register-service -- /bin/true"] = ["/sut/register-service", "--", "/bin/true"]
        supervise = {"register-service": ["/sut/register-service"]}
        if args.tool_self_contained:
            supervise["register-service (self-contained)"] = ["/bench-bin/register-service-self-contained"]
        if args.tool_static:
            supervise["register-service (static)"] = ["/bench-bin/register-service-static"]
        commands["deregister-service"] = ["/sut/deregister-service"]
        commands["curl (deregister)"] = ["/usr/bin/curl", "-sS", "-o", "/dev/null", "-X", "PUT", "--data-binary", "",
                                         DEREGISTER_URL]

    template = (sized_template(args.template_size) if args.template_size
                else open(os.path.join(ROOT, "examples", "app.config"), "rb").read())
    case_dir = os.path.join(work, "case")
    # No bound on the body, so that nginx stores a document of any size.
    argv = sandbox.prepare(case_dir, args.tool, os.path.join(work, "pki"),
                           Sandbox(template=template, store=store, binds=binds,
                                   symlinks=[("register-service", "/sut/deregister-service")]),
                           Peers(nginx=Nginx("client_max_body_size 0;"),
                                 listeners=[agent(port=8502, registry=True),
                                            agent(name="forgetful", port=8503, registry=True,
                                                  events=[{"at": 1.0, "do": "forget"}])]),
                           Case(measure={"commands": commands, "rounds": args.rounds, "supervise": supervise,
                                         "watch_port": 8502, "forget_port": 8503, "emulated": emulated,
                                         "deregister": ["/sut/deregister-service"],
                                         "emulator": "/bench-bin/emulator"}))
    subprocess.run(argv, check=True)
    result = json.load(open(os.path.join(case_dir, "bench.json")))

    baseline = statistics.median(t for t, _ in result["samples"]["baseline"])
    rows = {}
    for name, samples in result["samples"].items():
        if name == "baseline":
            continue
        wall = statistics.median(t for t, _ in samples) - baseline
        rss = statistics.median(r for _, r in samples)
        rows[name] = (wall, rss, result["instructions"].get(name))

    curl_wall, curl_rss, curl_instr = rows["curl"]
    print(f"template: {len(template):,} bytes; trust store: {count} CAs, bundle plus hashed directory; "
          f"{args.rounds} interleaved rounds; "
          f"medians, less {baseline * 1000:.2f} ms for starting a process")
    print(f"{'command':36} {'wall ms':>8} {'× curl':>7} {'peak RSS MiB':>13} {'× curl':>7} {'instructions':>14}")
    for name, (wall, rss, instr) in rows.items():
        instr_text = f"{instr:,}" if instr else "n/a"
        print(f"{name:36} {wall * 1000:8.2f} {wall / curl_wall:7.2f} {rss / 1024:13.1f} {rss / curl_rss:7.2f} "
              f"{instr_text:>14}")
    if "deregister-service" in rows:
        print(f"deregister-service / curl deregistering: {rows['deregister-service'][0] / rows['curl (deregister)'][0]:.2f}"
              f" × wall time; / register-service: {rows['deregister-service'][0] / rows['register-service'][0]:.2f}"
              " × wall time")
    if "deregister-service" in rows:
        supervised = rows["register-service -- /bin/true"][0]
        print(f"register-service -- /bin/true (a registration, a fork and exec, the service, the deregistration at "
              f"its end): {supervised / rows['register-service'][0]:.2f} × a bare registration, "
              f"{supervised / (rows['register-service'][0] + rows['deregister-service'][0]):.2f} × a registration and "
              "a deregistration run apart")
    # The scripted agent that the supervisor's stop and recovery meet, met by deregister-service alone.
    same_agent = (statistics.median(result["deregister_same_agent_s"]) - baseline
                  if result.get("deregister_same_agent_s") else None)
    if same_agent:
        print(f"deregister-service against the scripted agent: {same_agent * 1000:.2f} ms")
    for name, runs in (result.get("supervise") or {}).items():
        stop = statistics.median(r["stop_s"] for r in runs)
        print(f"{name} -- service, while it runs: "
              f"{statistics.median(r['private_dirty_kib'] for r in runs) / 1024:.2f} MiB private dirty "
              f"({statistics.median(r['private_kib'] for r in runs) / 1024:.2f} MiB private), "
              f"{max(r['idle_cpu_ticks'] for r in runs)} clock ticks of CPU in 3 s with the watch's look held "
              f"({max(r['idle_looks'] for r in runs)} looks sent meanwhile); "
              f"its TERM to the service's: {stop * 1000:.2f} ms, "
              f"{stop / same_agent:.2f} × a deregister-service run against the same agent")
    if result.get("unwatched_stop_s"):
        print(f"register-service -- service with API_REGISTRY_WATCH=0 (the same agent): its TERM to the service's: "
              f"{statistics.median(result['unwatched_stop_s']) * 1000:.2f} ms")
    if result.get("recovery_s") is not None:
        print(f"the agent forgets every service: the supervisor's registration is back {result['recovery_s']:.2f} s "
              f"later, {result['recovery_s'] / same_agent:.2f} × a deregister-service run against the same agent (the "
              "look dropped with the connection is sent again at once, or after the watch's 1 s pause; its 404; the "
              "registration)")
    if result.get("probing"):
        probing = result["probing"]
        watched = statistics.median(r["private_kib"] for r in next(iter(result["supervise"].values())))
        print(f"register-service -- service, waiting for it to be ready (tcp, a refused connect once a second): "
              f"{probing['private_dirty_kib'] / 1024:.2f} MiB private dirty ({probing['private_kib'] / 1024:.2f} MiB "
              f"private, {(probing['private_kib'] - watched) / 1024:+.2f} MiB against the watch alone), "
              f"{probing['cpu_ticks']} clock ticks of CPU in {probing['seconds']} s "
              f"({probing['cpu_ns'] / 1e6 * 60 / probing['seconds']:.1f} ms of CPU a minute)")
    if result.get("ready_to_put_s"):
        times = result["ready_to_put_s"]
        print(f"the service's first listen to the registration's PUT (API_REGISTRY_READY=tcp, every 1s): median "
              f"{statistics.median(times) * 1000:.0f} ms, most {max(times) * 1000:.0f} ms")
    if result.get("heartbeat"):
        alone, health = result["heartbeat"]["alone"], result["heartbeat"]["health"]
        per_minute = lambda r: r["cpu_ns"] / 1e6 * 60 / r["seconds"]
        print(f"register-service -- service with the heartbeat (a TTL of 3s: a pass a second): "
              f"{alone['private_dirty_kib'] / 1024:.2f} MiB private dirty ({alone['private_kib'] / 1024:.2f} MiB "
              f"private), {per_minute(alone):.1f} ms of CPU a minute; with API_REGISTRY_HEALTH=tcp too: "
              f"{health['private_dirty_kib'] / 1024:.2f} MiB private dirty "
              f"({(health['private_dirty_kib'] - alone['private_dirty_kib']) / 1024:+.2f} MiB), "
              f"{per_minute(health):.1f} ms of CPU a minute ({per_minute(health) - per_minute(alone):+.1f} ms)")
    floor_wall = rows["libcurl floor"][0]
    tool_wall = rows["register-service"][0]
    print(f"register-service / libcurl floor: {tool_wall / floor_wall:.2f} × wall time")
    if args.tool_self_contained:
        wall, rss, _ = rows["register-service (self-contained)"]
        print(f"self-contained / ordinary build: {wall / tool_wall:.2f} × wall time, {rss / rows['register-service'][1]:.2f} × peak RSS")
    if args.tool_static:
        wall, rss, _ = rows["register-service (static)"]
        print(f"static / libcurl floor: {wall / floor_wall:.2f} × wall time")
        if args.tool_self_contained:
            contained_wall, contained_rss, _ = rows["register-service (self-contained)"]
            print(f"static / self-contained build: {wall / contained_wall:.2f} × wall time, "
                  f"{rss / contained_rss:.2f} × peak RSS")
    if args.tool_arm64 and args.template_size:
        print("register-service (static, arm64): no instruction count for a generated template (traced one "
              "instruction a line under the emulator, its registration would run past the exchange's 60 s bound)")
    for name in emulated:
        static = result["instructions"].get("register-service (static)")
        ratio = f", {result['instructions'][name] / static:.2f} × the x86-64 static build's" if static else ""
        print(f"{name}: {result['instructions'][name]:,} instructions for one registration, counted under the "
              f"emulator{ratio}")
    for name, path, strip in (("register-service", args.tool, "strip"),
                              ("register-service (self-contained)", args.tool_self_contained, "strip"),
                              ("register-service (static)", args.tool_static, "strip"),
                              ("register-service (static, arm64)", args.tool_arm64, "aarch64-linux-gnu-strip")):
        if path:
            stripped = os.path.join(work, "stripped")
            subprocess.run([strip, "-o", stripped, path], check=True)
            print(f"{name}: {os.path.getsize(stripped) / 1e6:.2f} MB stripped")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
