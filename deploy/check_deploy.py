#!/usr/bin/env python3
"""Checks the deployment files against each other and against the service.

Usage: check_deploy.py <deploy dir> <configs/config.example.yaml>

Every Kubernetes manifest parses and has the fields the service relies on;
the probes, ports and secret variable match what the service serves and
reads; with TLS on the gRPC port, its PEM files come from a mounted Secret
and no probe speaks plaintext gRPC to it; the gRPC port has a finite stream
limit; the grace period covers the longest call; every key of the image's
configuration is a key of the example configuration; the dashboard is JSON
with a query in every panel. Prints each problem and exits 1 when there is
any.
"""
import json
import pathlib
import re
import sys

import yaml

problems = []


def need(ok, what):
    if not ok:
        problems.append(what)


def get(doc, path):
    for key in path.split("."):
        if isinstance(doc, list):
            doc = doc[int(key)] if key.isdigit() and int(key) < len(doc) else None
        elif isinstance(doc, dict):
            doc = doc.get(key)
        else:
            return None
    return doc


def key_paths(tree, prefix=""):
    if not isinstance(tree, dict):
        return {prefix.lower()}
    paths = set()
    for key, value in tree.items():
        paths |= key_paths(value, f"{prefix}.{key}" if prefix else str(key))
    return paths


def seconds(duration):
    match = re.fullmatch(r"(\d+)s", str(duration))
    return int(match.group(1)) if match else None


def load(path):
    try:
        return yaml.safe_load(path.read_text())
    except yaml.YAMLError as err:
        problems.append(f"{path}: {err}")
        return None


def main(deploy, example):
    manifests = {}
    for path in sorted((deploy / "kubernetes").glob("*.yaml")):
        doc = load(path)
        need(isinstance(doc, dict) and doc.get("kind"), f"{path}: no kind")
        if isinstance(doc, dict):
            for field in ("apiVersion", "metadata.name", "spec"):
                need(get(doc, field), f"{path}: missing {field}")
            manifests[doc.get("kind")] = doc
    for kind in ("Deployment", "Service", "HorizontalPodAutoscaler",
                 "PodDisruptionBudget"):
        need(kind in manifests, f"no {kind} manifest")
    config = load(deploy / "config.yaml") or {}
    example_keys = key_paths(load(example) or {})
    for key in sorted(key_paths(config) - example_keys):
        problems.append(f"config.yaml: {key} is not a configuration key")
    if problems:
        return

    dep = manifests["Deployment"]
    name = dep["metadata"]["name"]
    labels = get(dep, "spec.template.metadata.labels") or {}
    need(get(dep, "spec.selector.matchLabels") == labels,
         "Deployment: selector does not match the pod labels")
    pod = get(dep, "spec.template.spec")
    container = get(pod, "containers.0") or {}
    ports = {p.get("name"): p.get("containerPort")
             for p in container.get("ports", [])}
    need(ports.get("grpc") == get(config, "Listen.grpc.Port"),
         "Deployment: grpc port differs from config.yaml")
    need(ports.get("monitoring") == get(config, "Listen.monitoring.Port"),
         "Deployment: monitoring port differs from config.yaml")
    need(get(container, "livenessProbe.httpGet.path") == "/api/v1/health",
         "Deployment: liveness must probe /api/v1/health")
    need(get(container, "readinessProbe.httpGet.path") == "/api/v1/ready",
         "Deployment: readiness must probe /api/v1/ready")
    probes = ("startupProbe", "livenessProbe", "readinessProbe")
    if get(config, "Listen.grpc.tls.isEnabled") is True:
        # The kubelet's gRPC probe speaks plaintext only.
        need(not any(get(container, f"{probe}.grpc") for probe in probes),
             "Deployment: a gRPC probe cannot reach the TLS gRPC port")
        need(get(container, "startupProbe.httpGet.path") == "/api/v1/health",
             "Deployment: start-up must probe /api/v1/health")
        mounts = {m.get("name"): m.get("mountPath")
                  for m in container.get("volumeMounts", [])}
        secrets = [v for v in pod.get("volumes", [])
                   if v.get("secret") and v.get("name") in mounts]
        secret_dirs = [mounts[v.get("name")] for v in secrets]
        # The process runs as runAsUser/runAsGroup, not as the files' owner.
        same_group = (get(pod, "securityContext.fsGroup") is not None and
                      get(pod, "securityContext.fsGroup") ==
                      get(pod, "securityContext.runAsGroup"))
        for v in secrets:
            mode = get(v, "secret.defaultMode")
            mode = 0o644 if mode is None else mode
            need(mode & 0o004 or (same_group and mode & 0o040),
                 f"Deployment: the process cannot read Secret volume "
                 f"{v.get('name')} (mode {mode:o})")
        for key in ("cert", "privateKey", "clientCACert"):
            path = str(get(config, f"Listen.grpc.tls.{key}") or "")
            need(any(path.startswith(d.rstrip("/") + "/") for d in secret_dirs),
                 f"config.yaml: Listen.grpc.tls.{key} is not in a mounted "
                 "Secret")
    else:
        need(any(get(container, f"{probe}.grpc.port") == ports.get("grpc")
                 for probe in probes),
             "Deployment: no gRPC probe on the grpc port")
    need(get(config, "Listen.grpc.MaxConcurrentStreams"),
         "config.yaml: MaxConcurrentStreams must be finite: idle streams "
         "hold memory")
    for field in ("requests.cpu", "requests.memory", "limits.cpu",
                  "limits.memory"):
        need(get(container, f"resources.{field}"),
             f"Deployment: missing resources.{field}")
    need(get(container, "securityContext.readOnlyRootFilesystem") is True,
         "Deployment: root filesystem must be read-only")
    need(get(pod, "securityContext.runAsNonRoot") is True,
         "Deployment: must run as non-root")
    secret = [e for e in container.get("env", [])
              if e.get("name") == "APPLICATION_SCRAMBLER_SECRETKEY"]
    need(secret and get(secret[0], "valueFrom.secretKeyRef.name"),
         "Deployment: APPLICATION_SCRAMBLER_SECRETKEY must come from a Secret")
    # Grace: the preStop pause, the longest unary call, the monitoring
    # server's close and the final pause.
    pre_stop = get(container, "lifecycle.preStop.exec.command") or []
    pause = int(pre_stop[-1]) if pre_stop and pre_stop[-1].isdigit() else 0
    longest = seconds(get(config, "Listen.grpc.MaxRequestProcessingTime"))
    need(longest is not None, "config.yaml: MaxRequestProcessingTime not in s")
    grace = pod.get("terminationGracePeriodSeconds") or 0
    need(longest is not None and grace > pause + longest + 5 + 1,
         "Deployment: terminationGracePeriodSeconds shorter than the drain")

    svc = manifests["Service"]
    need(get(svc, "spec.selector") == labels,
         "Service: selector does not match the pod labels")
    for port in get(svc, "spec.ports") or []:
        need(port.get("targetPort") in ports,
             f"Service: targetPort {port.get('targetPort')} is not a pod port")
    hpa = manifests["HorizontalPodAutoscaler"]
    need(get(hpa, "spec.scaleTargetRef.name") == name,
         "HorizontalPodAutoscaler: does not scale the Deployment")
    need(get(hpa, "spec.metrics.0.resource.name") == "cpu",
         "HorizontalPodAutoscaler: does not scale on CPU")
    pdb = manifests["PodDisruptionBudget"]
    need(get(pdb, "spec.selector.matchLabels") == labels,
         "PodDisruptionBudget: selector does not match the pod labels")

    for path in sorted((deploy / "grafana").glob("*.json")):
        try:
            dashboard = json.loads(path.read_text())
        except json.JSONDecodeError as err:
            problems.append(f"{path}: {err}")
            continue
        panels = dashboard.get("panels") or []
        need(panels, f"{path}: no panels")
        for panel in panels:
            need(any(t.get("expr") for t in panel.get("targets", [])),
                 f"{path}: panel {panel.get('title')!r} has no query")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)
