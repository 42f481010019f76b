#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The scale benchmark: N supervisors of one build on one host, all behind
one source address, against the scripted agent that remembers what is
registered and enforces a per-source-address connection limit as the agent
does (it closes each connection past it during the TLS handshake). Each run
happens in a sandbox of its own, with its own network namespace.

    scale.py --tool PATH [--supervisors N] [--limit L] [--mode default|poll] [--heartbeat] [--http2]

With none of --supervisors, --limit, --mode and --heartbeat: the whole
table, N = 50, 200 and 500, limits 200 and 1000, both modes, with and
without the heartbeat. Each run's last line:

    scale: R/N registered, C connections held at the agent, Q requests/s at steady state,
    back in T s after the agent forgot everything, M MiB private each

and the exit status is 0 only when every run's goals hold.
"""
import argparse
import itertools
import json
import os
import resource
import subprocess
import sys
import tempfile

from harness import Case, Peers, Sandbox, agent, pki, sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8501
# The goals of a run, and the most private memory of each supervisor (static build).
MEMORY_GOAL_MIB = 0.5


def goals(plan, result):
    """What the run must show: (text, held) pairs."""
    n, limit, poll, heartbeat = plan["supervisors"], plan["limit"], plan["poll"], plan["heartbeat"]
    out = []
    if poll:
        # Kept: every one still running, none of its requests refused.
        out.append((f"all {n} registered and kept",
                    result["registered"] == n and result["kept"] == n and result["refused"] == 0))
        out.append(("all back within 35 s", result["recovery_s"] is not None and result["recovery_s"] <= 35))
    elif limit > n:
        out.append((f"all {n} registered", result["registered"] == n))
        out.append(("at most 1 connection per supervisor", result["held_max"] <= n))
        out.append(("all back within 5 s", result["recovery_s"] is not None and result["recovery_s"] <= 5))
        if not heartbeat:
            out.append(("at most 1 request/s per 100 supervisors", result["requests_per_s"] <= n / 100))
    else:
        out.append((f"{limit} registered", result["registered"] >= limit))
        out.append(("every refused one's line names the limit", result["refused_naming_limit"] == result["refused"]))
    out.append((f"at most {MEMORY_GOAL_MIB} MiB private each", result["private_kib_each"] / 1024 <= MEMORY_GOAL_MIB))
    return out


def run_one(tool, work, plan):
    case_dir = os.path.join(work, "n{supervisors}-l{limit}-{mode}-{hb}".format(
        mode="poll" if plan["poll"] else "default", hb="hb" if plan["heartbeat"] else "nohb", **plan))
    listener = agent(port=PORT, registry=True, limit={"connections": plan["limit"], "refuse": "close"},
                     events=[{"do": "forget", "once_exists": "/case/forget"}], http2=plan.get("http2", False))
    inner = {"supervisors": plan["supervisors"], "heartbeat": plan["heartbeat"], "poll": plan["poll"], "port": PORT}
    argv = sandbox.prepare(case_dir, tool, os.path.join(work, "pki"),
                           Sandbox(binds=[(os.path.join(HERE, "scale_inner.py"), "/bench/scale_inner.py")]),
                           Peers(listeners=[listener]),
                           Case(command="/usr/bin/python3", args=["/bench/scale_inner.py", json.dumps(inner)],
                                env={"PATH": "/usr/bin:/bin"}, timeout=600))
    done = subprocess.run(argv, capture_output=True)
    path = os.path.join(case_dir, "scale.json")
    if not os.path.exists(path):
        raise SystemExit(f"the run failed ({done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
    return json.load(open(path))


def report(plan, result):
    n = plan["supervisors"]
    mode = "poll" if plan["poll"] else "default"
    print(f"N={n} limit={plan['limit']} mode={mode} heartbeat={'on' if plan['heartbeat'] else 'off'}"
          f"{' HTTP/2' if plan.get('http2') else ''}: "
          f"last registration {result['registration_s']:.2f} s after the first start; "
          f"{result['refused']} refused (not registered, or a request failed; {result['refused_naming_limit']} of "
          "them with every failure line naming the limit); "
          f"connections held: median {result['held_median']}, at most {result['held_max']}; "
          f"CPU of all supervisors: {result['cpu_ticks']} clock ticks in {result['window_s']:.0f} s")
    held = True
    for text, ok in goals(plan, result):
        print(f"  goal: {text}: {'holds' if ok else 'DOES NOT HOLD'}")
        held = held and ok
    back = f"{result['recovery_s']:.2f}" if result["recovery_s"] is not None else "never"
    print(f"scale: {result['registered']}/{n} registered, {result['held_median']} connections held at the agent, "
          f"{result['requests_per_s']:.2f} requests/s at steady state, back in {back} s after the agent forgot "
          f"everything, {result['private_kib_each'] / 1024:.2f} MiB private each", flush=True)
    return held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the static build of register-service")
    parser.add_argument("--supervisors", type=int)
    parser.add_argument("--limit", type=int)
    parser.add_argument("--mode", choices=["default", "poll"])
    parser.add_argument("--heartbeat", action="store_true")
    parser.add_argument("--http2", action="store_true", help="the agent offers HTTP/2, as its HTTPS listener does")
    parser.add_argument("--keep", action="store_true", help="keep each run's directory (the agent's records) and name it")
    args = parser.parse_args()

    # Every supervisor's connection is a descriptor of the agent's, and each
    # supervisor a process: this process's own limits, which its sandboxes
    # inherit, go up to the hard ones.
    for limit in (resource.RLIMIT_NOFILE, resource.RLIMIT_NPROC):
        _soft, hard = resource.getrlimit(limit)
        resource.setrlimit(limit, (hard, hard))

    whole = args.supervisors is None and args.limit is None and args.mode is None and not args.heartbeat
    if whole:
        plans = [{"supervisors": n, "limit": limit, "poll": mode == "poll", "heartbeat": heartbeat}
                 for mode, limit, heartbeat, n in itertools.product(["default", "poll"], [1000, 200], [False, True],
                                                                     [50, 200, 500])]
    else:
        plans = [{"supervisors": args.supervisors or 50, "limit": args.limit or 200, "poll": args.mode == "poll",
                  "heartbeat": args.heartbeat, "http2": args.http2}]

    work = tempfile.mkdtemp(prefix="register-scale-")
    pki.main(os.path.join(work, "pki"))
    held = True
    for plan in plans:
        held = report(plan, run_one(args.tool, work, plan)) and held
    if args.keep:
        print(f"the runs' directories are under {work}")
    else:
        subprocess.run(["rm", "-rf", work])
    sys.exit(0 if held else 1)


if __name__ == "__main__":
    main()
