"""The pod that an account's rendered StatefulSet makes, with its ConfigMap and Secret,
as podman kube play takes them: podman plays no StatefulSet, Service,
PodDisruptionBudget or NetworkPolicy, and finds a Secret among its own secrets, each the Secret as
JSON. The pod runs on the host's network, so that it reaches stand-ins on the host's
loopback, and its volume claim is the named volume the StatefulSet's claim would be.

    python3 pod_of_account.py RENDERED.yaml OUT_DIR
writes OUT_DIR/pod.yaml and OUT_DIR/secrets/NAME.json for each Secret.
"""
import json
import pathlib
import sys

import yaml

objects = [o for o in yaml.safe_load_all(open(sys.argv[1])) if o]
out = pathlib.Path(sys.argv[2])
(out / "secrets").mkdir(parents=True, exist_ok=True)
for secret in (o for o in objects if o["kind"] == "Secret"):
    path = out / "secrets" / f"{secret['metadata']['name']}.json"
    path.touch(mode=0o600)
    path.write_text(json.dumps(secret))
played = [o for o in objects if o["kind"] == "ConfigMap"]
sts = next(o for o in objects if o["kind"] == "StatefulSet")
template = sts["spec"]["template"]
spec = template["spec"]
spec["hostNetwork"] = True
for claim in sts["spec"]["volumeClaimTemplates"]:
    name = claim["metadata"]["name"]
    spec["volumes"].append({"name": name, "persistentVolumeClaim": {"claimName": f"{name}-{sts['metadata']['name']}-0"}})
played.append({
    "apiVersion": "v1",
    "kind": "Pod",
    "metadata": {"name": f"{sts['metadata']['name']}-0", "labels": template["metadata"]["labels"]},
    "spec": spec,
})
with open(out / "pod.yaml", "w") as pod:
    yaml.safe_dump_all(played, pod, sort_keys=False)
