#!/usr/bin/env python3
"""Checks deploy/k8s/murld.yaml for what a cluster would run but nothing
here can: every field the deployment relies on is there, and the numbers
agree with each other, with murld's options in the container's args and
with the image (its tag, its user). The image's own default options are
checked against the unit's.

  check_manifests.py MANIFEST CONTAINERFILE VERSION            check, print the arithmetic
  check_manifests.py MANIFEST CONTAINERFILE VERSION --facts    check, print grace= and drain= for a shell
  check_manifests.py MANIFEST CONTAINERFILE VERSION --self-test

--self-test breaks the manifest in each way listed in MUTATIONS and
requires the check to name each fault.
"""

import copy
import json
import os
import re
import sys

import yaml

KEY_PORT = 7000
# murld's own default for --timeout: the longest an exchange can hold on.
DEFAULT_TIMEOUT = 10.0
# What a connection held costs at most: 2.3 KiB of murld's own (a silent
# connection, docs/performance.md) and about 4 KiB of the kernel's for its
# socket; and murld's memory before any connection, with margin.
CONNECTION_BYTES = 6.5 * 1024
BASE_BYTES = 16 * 2**20


class Fault(Exception):
    pass


def desired(obj):
    """An object's desired state, under the key that Kubernetes gives it in every kind."""
    return obj["spec"]


def need(condition, message):
    if not condition:
        raise Fault(message)


def options(args):
    """murld's command line as {option: value}; a flag maps to True."""
    parsed, i = {}, 0
    while i < len(args):
        need(args[i].startswith("--"), f"container args: {args[i]!r} is not an option")
        takes_value = i + 1 < len(args) and not args[i + 1].startswith("--")
        parsed[args[i]] = args[i + 1] if takes_value else True
        i += 2 if takes_value else 1
    return parsed


def quantity(text, unit):
    """A Kubernetes quantity in cores (unit 'cpu') or bytes."""
    text = str(text)
    if unit == "cpu":
        return float(text[:-1]) / 1000 if text.endswith("m") else float(text)
    suffixes = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 10**3, "M": 10**6, "G": 10**9}
    for suffix, factor in suffixes.items():
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    return float(text)


def by_kind(documents):
    kinds = {}
    for d in documents:
        kinds.setdefault(d["kind"], []).append(d)
    for kind, count in (("Deployment", 1), ("Service", 2), ("PodDisruptionBudget", 1)):
        need(len(kinds.get(kind, [])) == count, f"expected {count} {kind}, found {len(kinds.get(kind, []))}")
    return kinds


def named_port(container, port):
    """A probe's or Service's port, by name or number, as a container port number."""
    for p in container.get("ports", []):
        if port in (p.get("name"), p["containerPort"]):
            return p["containerPort"]
    raise Fault(f"port {port!r} is none of the container's")


def selects(selector, labels, what):
    need(selector and all(labels.get(k) == v for k, v in selector.items()),
         f"{what}: selector {selector} does not select the pods' labels {labels}")


def check_container(container, version, uid):
    need(container["image"].rsplit(":", 1)[-1] == version,
         f"image {container['image']} is not tagged with the project's version {version}")
    opts = options(container.get("args", []))
    need("--metrics" in opts, "murld runs without --metrics: no /healthz to probe")
    metrics_port = int(opts["--metrics"].rsplit(":", 1)[1])
    ports = {p.get("name"): p["containerPort"] for p in container.get("ports", [])}
    need(ports.get("keys") == KEY_PORT, f"container port 'keys' is not {KEY_PORT}")
    need(ports.get("metrics") == metrics_port, f"container port 'metrics' is not --metrics' {metrics_port}")
    check_probes(container, metrics_port)
    check_resources(container, opts)
    check_security(container.get("securityContext", {}), uid)
    return opts, metrics_port


def check_probes(container, metrics_port):
    ready = container.get("readinessProbe", {}).get("httpGet")
    need(ready, "no httpGet readinessProbe")
    need(ready.get("path") == "/healthz", f"readinessProbe asks {ready.get('path')}, not /healthz")
    need(named_port(container, ready["port"]) == metrics_port, "readinessProbe is not on the metrics port")
    live = container.get("livenessProbe")
    need(live, "no livenessProbe")
    if "httpGet" in live:
        # /healthz answers 503 for the whole drain: a liveness probe there
        # would have the pod killed before its exchanges end.
        need(live["httpGet"].get("path") == "/metrics",
             f"livenessProbe asks {live['httpGet'].get('path')}: only /metrics answers 200 through a drain")
        need(named_port(container, live["httpGet"]["port"]) == metrics_port, "livenessProbe is not on the metrics port")
    else:
        need("tcpSocket" in live, "livenessProbe is neither httpGet nor tcpSocket")


def check_resources(container, opts):
    resources = container.get("resources", {})
    for kind in ("requests", "limits"):
        for unit in ("cpu", "memory"):
            need(unit in resources.get(kind, {}), f"resources.{kind}.{unit} missing")
    for unit in ("cpu", "memory"):
        need(quantity(resources["requests"][unit], unit) <= quantity(resources["limits"][unit], unit),
             f"resources: the {unit} request exceeds its limit")
    # Without --max-connections the runtime's descriptor limit sets it.
    need("--max-connections" in opts, "no --max-connections: the descriptor limit, not the memory limit, would bound it")
    worst = BASE_BYTES + int(opts["--max-connections"]) * CONNECTION_BYTES
    memory = quantity(resources["limits"]["memory"], "memory")
    need(worst <= memory, f"--max-connections {opts['--max-connections']} may take {worst / 2**20:.0f} MiB, "
                          f"beyond the memory limit of {memory / 2**20:.0f} MiB")
    if "--threads" in opts:
        cpus = quantity(resources["limits"]["cpu"], "cpu")
        need(int(opts["--threads"]) == max(1, round(cpus)),
             f"--threads {opts['--threads']} is not one event loop per CPU of the limit ({cpus:g})")


def check_security(context, uid):
    need(context.get("runAsNonRoot") is True, "securityContext.runAsNonRoot is not true")
    need(context.get("runAsUser") == uid, f"securityContext.runAsUser is not the image's user {uid}")
    need(context.get("readOnlyRootFilesystem") is True, "securityContext.readOnlyRootFilesystem is not true")
    need(context.get("allowPrivilegeEscalation") is False, "securityContext.allowPrivilegeEscalation is not false")
    need("ALL" in context.get("capabilities", {}).get("drop", []), "securityContext.capabilities.drop lacks ALL")
    need(not context.get("capabilities", {}).get("add"), "securityContext.capabilities adds some")
    need(context.get("seccompProfile", {}).get("type") == "RuntimeDefault",
         "securityContext.seccompProfile.type is not RuntimeDefault")


def check_timing(pod, container, opts):
    """The drain outlasts the readiness probe's notice, and the grace period
    the drain and the longest exchange: returns (grace, drain, timeout)."""
    need(opts.get("--drain-seconds"), "no --drain-seconds: the pod would stop accepting before it leaves the endpoints")
    drain = float(opts["--drain-seconds"])
    timeout = float(opts.get("--timeout", DEFAULT_TIMEOUT))
    ready = container["readinessProbe"]
    notice = ready.get("periodSeconds", 10) * ready.get("failureThreshold", 3) + ready.get("timeoutSeconds", 1)
    need(notice < drain, f"the readiness probe takes up to {notice} s to notice a drain, not within --drain-seconds {drain:g}")
    grace = pod.get("terminationGracePeriodSeconds", 30)
    need(grace > drain + timeout,
         f"terminationGracePeriodSeconds {grace} does not outlast the drain {drain:g} s and an exchange's {timeout:g} s")
    return grace, drain, timeout, notice


def check_services(services, labels, container, metrics_port):
    by_port = {}
    for s in services:
        selects(desired(s).get("selector"), labels, f"Service {s['metadata']['name']}")
        for p in desired(s)["ports"]:
            by_port[named_port(container, p.get("targetPort", p["port"]))] = s
    need(KEY_PORT in by_port, f"no Service for port {KEY_PORT}")
    need(metrics_port in by_port and by_port[metrics_port] is not by_port[KEY_PORT],
         "no Service of its own for the metrics port")
    notes = by_port[metrics_port]["metadata"].get("annotations", {})
    need(notes.get("prometheus.io/scrape") == "true", "metrics Service: prometheus.io/scrape is not \"true\"")
    need(notes.get("prometheus.io/port") == str(metrics_port), f"metrics Service: prometheus.io/port is not \"{metrics_port}\"")
    need(notes.get("prometheus.io/path") == "/metrics", "metrics Service: prometheus.io/path is not /metrics")


def check_budget(budget, labels, replicas):
    selects(desired(budget).get("selector", {}).get("matchLabels"), labels, "PodDisruptionBudget")
    state = desired(budget)
    need(("minAvailable" in state) != ("maxUnavailable" in state), "PodDisruptionBudget: give minAvailable or maxUnavailable")
    allowed = replicas - state["minAvailable"] if "minAvailable" in state else state["maxUnavailable"]
    need(0 < allowed < replicas, f"PodDisruptionBudget allows {allowed} of {replicas} pods down at once")


def check(documents, version, uid):
    kinds = by_kind(documents)
    deployment = kinds["Deployment"][0]
    state = desired(deployment)
    need(state.get("replicas") == 3, f"replicas is {state.get('replicas')}, not 3")
    need(state.get("strategy", {}).get("rollingUpdate", {}).get("maxUnavailable") == 0,
         "rollingUpdate.maxUnavailable is not 0: a rollout would drain a pod before its successor is ready")
    labels = state["template"]["metadata"]["labels"]
    selects(state["selector"]["matchLabels"], labels, "Deployment")
    pod = desired(state["template"])
    need(len(pod["containers"]) == 1, "the pod is not murld's container alone")
    container = pod["containers"][0]
    opts, metrics_port = check_container(container, version, uid)
    timing = check_timing(pod, container, opts)
    check_services(kinds["Service"], labels, container, metrics_port)
    check_budget(kinds["PodDisruptionBudget"][0], labels, state["replicas"])
    return timing


def image_user(containerfile):
    with open(containerfile) as f:
        match = re.search(r"^USER (\d+):\d+$", f.read(), re.M)
    need(match and int(match.group(1)) != 0, f"{containerfile} names no numeric user other than root")
    return int(match.group(1))


def check_image_defaults(containerfile):
    """The image's CMD is the unit's options (murld.service beside the
    Containerfile), but for the addresses, which in a container are its own."""
    with open(containerfile) as f:
        match = re.search(r"^CMD (\[.*\])$", f.read(), re.M)
    need(match, f"{containerfile} has no CMD in exec form")
    with open(os.path.join(os.path.dirname(containerfile), "murld.service")) as f:
        unit = re.search(r'^Environment="MURLD_OPTS=(.*)"$', f.read(), re.M)
    need(unit, "murld.service sets no MURLD_OPTS")
    image, service = options(json.loads(match.group(1))), options(unit.group(1).split())
    for addressed in ("--listen", "--metrics"):
        need(addressed in image, f"the image's CMD lacks {addressed}")
        image.pop(addressed), service.pop(addressed, None)
    need(image == service, f"the image's CMD {image} is not the unit's {service}")


def of_kind(d, kind, index=0):
    return [x for x in d if x["kind"] == kind][index]


def container_of(d):
    return desired(desired(of_kind(d, "Deployment"))["template"])["containers"][0]


def security_of(d):
    return container_of(d)["securityContext"]


def set_arg(option, value):
    def mutate(d):
        args = container_of(d)["args"]
        args[args.index(option) + 1] = value
    return mutate


# Each: what is broken, how, and the words the check must fail with.
MUTATIONS = [
    ("two replicas", lambda d: desired(of_kind(d, "Deployment")).update(replicas=2), "replicas is 2"),
    ("grace within the drain", lambda d: desired(desired(of_kind(d, "Deployment"))["template"]).update(terminationGracePeriodSeconds=12),
     "terminationGracePeriodSeconds 12"),
    ("drain shorter than the readiness notice", set_arg("--drain-seconds", "2"), "not within --drain-seconds"),
    ("liveness on /healthz", lambda d: container_of(d)["livenessProbe"]["httpGet"].update(path="/healthz"),
     "livenessProbe asks /healthz"),
    ("readiness on /metrics", lambda d: container_of(d)["readinessProbe"]["httpGet"].update(path="/metrics"),
     "readinessProbe asks /metrics"),
    ("metrics on another port", set_arg("--metrics", "0.0.0.0:9800"), "container port 'metrics'"),
    ("root user", lambda d: security_of(d).update(runAsUser=0), "runAsUser"),
    ("writable root", lambda d: security_of(d).pop("readOnlyRootFilesystem"), "readOnlyRootFilesystem"),
    ("escalation allowed", lambda d: security_of(d).update(allowPrivilegeEscalation=True), "allowPrivilegeEscalation"),
    ("capabilities kept", lambda d: security_of(d)["capabilities"].update(drop=["NET_RAW"]), "lacks ALL"),
    ("unconfined seccomp", lambda d: security_of(d).update(seccompProfile={"type": "Unconfined"}), "seccompProfile"),
    ("no memory limit", lambda d: container_of(d)["resources"]["limits"].pop("memory"), "limits.memory"),
    ("threads beyond the CPU limit", set_arg("--threads", "4"), "--threads 4"),
    ("connections beyond the memory limit", set_arg("--max-connections", "65536"), "beyond the memory limit"),
    ("old image tag", lambda d: container_of(d).update(image="localhost/murld:0.0.1"), "project's version"),
    ("scrape port wrong", lambda d: of_kind(d, "Service", 1)["metadata"]["annotations"].update({"prometheus.io/port": "7000"}),
     "prometheus.io/port"),
    ("key Service elsewhere", lambda d: desired(of_kind(d, "Service", 0))["ports"][0].update(targetPort="metrics"), "no Service for port 7000"),
    ("budget blocks every eviction", lambda d: desired(of_kind(d, "PodDisruptionBudget")).update(minAvailable=3), "allows 0 of 3"),
    ("budget selects nothing", lambda d: desired(of_kind(d, "PodDisruptionBudget"))["selector"].update(matchLabels={"app": "other"}),
     "PodDisruptionBudget: selector"),
]


def self_test(documents, version, uid):
    missed = []
    for name, mutate, words in MUTATIONS:
        broken = copy.deepcopy(documents)
        mutate(broken)
        try:
            check(broken, version, uid)
            missed.append(f"{name}: passed")
        except Fault as fault:
            if words not in str(fault):
                missed.append(f"{name}: failed with {fault!r}, expected {words!r}")
    for line in missed:
        print("MISSED:", line)
    print(f"{len(MUTATIONS) - len(missed)} of {len(MUTATIONS)} broken manifests refused")
    return not missed


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    manifest, containerfile, version = argv[1:4]
    mode = argv[4] if len(argv) == 5 else ""
    with open(manifest) as f:
        documents = [d for d in yaml.safe_load_all(f) if d]
    try:
        uid = image_user(containerfile)
        check_image_defaults(containerfile)
        grace, drain, timeout, notice = check(documents, version, uid)
    except Fault as fault:
        print(f"{manifest}: {fault}", file=sys.stderr)
        return 1
    if mode == "--facts":
        print(f"grace={grace}\ndrain={drain:g}")
        return 0
    print(f"{manifest}: readiness notices a drain within {notice} s < --drain-seconds {drain:g} s; "
          f"terminationGracePeriodSeconds {grace} > drain {drain:g} s + --timeout {timeout:g} s; "
          f"user {uid}, read-only root, no capability, RuntimeDefault seccomp")
    return 0 if mode != "--self-test" or self_test(documents, version, uid) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
