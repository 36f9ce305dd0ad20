"""Cross-checks of deploy/ that no schema sees: the manifests, the unit and the
container recipe agree with each other and with what the installed tree holds.

    python3 check_deploy.py SOURCE_DIR
"""
import base64
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

SOURCE = pathlib.Path(sys.argv.pop(1)) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
DEPLOY = SOURCE / "deploy"
INSTALL_PREFIX = "/opt/ostrelle"  # where the container recipe installs


def rendered(account):
    """The objects of an account added from the example overlay, as kubectl renders them."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["sh", str(pathlib.Path(__file__).parent / "render_accounts.sh"), str(SOURCE), out], check=True)
        objects = [o for o in yaml.safe_load_all(pathlib.Path(out, f"{account}.yaml").read_text()) if o]
        objects += list(yaml.safe_load_all(pathlib.Path(out, f"{account}-login.yaml").read_text()))
    return {(o["kind"], o["metadata"]["name"]): o for o in objects}


def pod_of(objects, kind, name):
    return objects[(kind, name)]["spec"]["template"]["spec"]


def seconds(text):
    match = re.fullmatch(r"(\d+)(min|s)?", text)
    return int(match[1]) * (60 if match[2] == "min" else 1)


def mebibytes(text):
    match = re.fullmatch(r"(\d+)(Mi|Gi)", text)
    return int(match[1]) * (1024 if match[2] == "Gi" else 1)


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.alice = rendered("alice")
        cls.bob = rendered("bob")

    def setUp(self):
        self.sts = self.alice[("StatefulSet", "bid-worker-alice")]
        self.pod = self.sts["spec"]["template"]["spec"]
        self.container = self.pod["containers"][0]

    def test_each_account_reads_its_own_settings_and_keys(self):
        for objects, account in ((self.alice, "alice"), (self.bob, "bob")):
            for kind, name in (("StatefulSet", f"bid-worker-{account}"), ("Job", f"bid-worker-login-{account}")):
                sources = pod_of(objects, kind, name)["containers"][0]["envFrom"]
                self.assertIn(("ConfigMap", sources[0]["configMapRef"]["name"]), objects)
                self.assertIn(("Secret", sources[1]["secretRef"]["name"]), objects)
            secret = objects[("Secret", f"bid-worker-keys-{account}")]
            self.assertEqual(base64.b64decode(secret["data"]["AGENT_API_KEY"]).decode(), f"key-of-{account}")
            self.assertNotIn("AGENT_API_KEY", objects[("ConfigMap", f"bid-worker-settings-{account}")]["data"])

    def test_two_accounts_share_no_object_and_no_pod(self):
        self.assertFalse(set(self.alice) & set(self.bob))
        bob_labels = self.bob[("StatefulSet", "bid-worker-bob")]["spec"]["template"]["metadata"]["labels"]
        for kind in ("StatefulSet", "Service", "PodDisruptionBudget", "NetworkPolicy"):
            spec = self.alice[(kind, "bid-worker-alice")]["spec"]
            selector = spec["podSelector"]["matchLabels"] if kind == "NetworkPolicy" else spec["selector"]
            selector = selector.get("matchLabels", selector)
            self.assertFalse(all(bob_labels.get(k) == v for k, v in selector.items()), kind)
            labels = self.sts["spec"]["template"]["metadata"]["labels"]
            self.assertTrue(all(labels.get(k) == v for k, v in selector.items()), kind)
        self.assertEqual(self.sts["spec"]["replicas"], 1)
        self.assertEqual(self.sts["spec"]["serviceName"], "bid-worker-alice")

    def test_the_pod_takes_no_connection_and_reaches_the_internet_alone(self):
        policy = self.alice[("NetworkPolicy", "bid-worker-alice")]["spec"]
        self.assertEqual(sorted(policy["policyTypes"]), ["Egress", "Ingress"])
        self.assertNotIn("ingress", policy)
        ports = sorted((p["protocol"], p["port"]) for rule in policy["egress"] for p in rule["ports"])
        self.assertEqual(ports, [("TCP", 53), ("TCP", 80), ("TCP", 443), ("UDP", 53)])
        web = next(rule for rule in policy["egress"] if "to" in rule)
        block = web["to"][0]["ipBlock"]
        self.assertEqual(block["cidr"], "0.0.0.0/0")
        for private in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"):
            self.assertIn(private, block["except"])

    def test_pods_meet_the_restricted_security_level(self):
        for kind, name in (("StatefulSet", "bid-worker-alice"), ("Job", "bid-worker-login-alice")):
            pod = pod_of(self.alice, kind, name)
            container = pod["containers"][0]
            self.assertEqual(pod["securityContext"]["seccompProfile"]["type"], "RuntimeDefault")
            self.assertTrue(pod["securityContext"]["runAsNonRoot"])
            self.assertEqual(pod["securityContext"]["fsGroupChangePolicy"], "OnRootMismatch")
            self.assertIs(pod["automountServiceAccountToken"], False)
            self.assertEqual(container["securityContext"]["capabilities"]["drop"], ["ALL"])
            self.assertIs(container["securityContext"]["allowPrivilegeEscalation"], False)
            self.assertIs(container["securityContext"]["readOnlyRootFilesystem"], True)
            mounts = {m["mountPath"]: m["name"] for m in container["volumeMounts"]}
            volumes = {v["name"]: v for v in pod["volumes"]}
            self.assertIn("emptyDir", volumes[mounts["/tmp"]])

    def test_worker_and_login_share_the_accounts_volume_at_the_state_directory(self):
        recipe = (DEPLOY / "Containerfile").read_text()
        state_dir = re.search(r"OSTRELLE_STATE_DIR=(\S+)", recipe)[1]
        claim = self.sts["spec"]["volumeClaimTemplates"][0]
        mounts = {m["name"]: m["mountPath"] for m in self.container["volumeMounts"]}
        self.assertEqual(mounts[claim["metadata"]["name"]], state_dir)
        self.assertEqual(claim["spec"]["accessModes"], ["ReadWriteOnce"])
        login = pod_of(self.alice, "Job", "bid-worker-login-alice")
        state = next(v for v in login["volumes"] if "persistentVolumeClaim" in v)
        # A StatefulSet names its pod's claim CLAIM-STATEFULSET-0.
        self.assertEqual(state["persistentVolumeClaim"]["claimName"], f"{claim['metadata']['name']}-bid-worker-alice-0")
        login_mounts = {m["name"]: m["mountPath"] for m in login["containers"][0]["volumeMounts"]}
        self.assertEqual(login_mounts[state["name"]], state_dir)

    def test_probes_run_installed_programs(self):
        liveness = self.container["livenessProbe"]["exec"]["command"]
        self.assertEqual(liveness, [f"{INSTALL_PREFIX}/libexec/ostrelle/bid-worker-alive"])
        self.assertTrue((DEPLOY / pathlib.Path(liveness[0]).name).exists())
        self.assertEqual(self.container["readinessProbe"]["exec"]["command"], [f"{INSTALL_PREFIX}/bin/bid_worker_tool", "status"])

    def test_image_is_pinned_to_the_projects_version(self):
        version = re.search(r"project\(\S+ VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text())[1]
        self.assertEqual(self.container["image"], f"ostrelle/bid-worker:{version}")
        self.assertEqual(pod_of(self.alice, "Job", "bid-worker-login-alice")["containers"][0]["image"],
                         f"ostrelle/bid-worker:{version}")

    def test_resources_and_grace_fit_the_worker(self):
        resources = self.container["resources"]
        self.assertGreaterEqual(mebibytes(resources["requests"]["memory"]), 512)
        self.assertGreater(mebibytes(resources["limits"]["memory"]), mebibytes(resources["requests"]["memory"]))
        unit = (DEPLOY / "bid-worker@.service.in").read_text()
        stop = seconds(re.search(r"^TimeoutStopSec=(\S+)$", unit, re.M)[1])
        self.assertGreaterEqual(self.pod["terminationGracePeriodSeconds"], stop)


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        text = (DEPLOY / "bid-worker@.service.in").read_text()
        self.settings = dict(re.findall(r"^(\w+)=(.*)$", text, re.M))

    def test_screenshot_rule_prunes_where_the_unit_keeps_its_state(self):
        # A dynamic user's state directory lies under /var/lib/private, reached
        # through a link in /var/lib that the cleaning does not follow.
        self.assertEqual(self.settings["DynamicUser"], "yes")
        self.assertEqual(self.settings["StateDirectory"], "ostrelle/%i")
        rule = (DEPLOY / "ostrelle-screenshots.tmpfiles.conf").read_text()
        self.assertRegex(rule, r"(?m)^e /var/lib/private/ostrelle/\*/screenshots - - - m:14d$")


class ContainerRecipe(unittest.TestCase):
    def setUp(self):
        self.text = (DEPLOY / "Containerfile").read_text()
        self.stages = re.findall(r"^FROM (\S+)(?: AS (\S+))?", self.text, re.M)

    def test_debian_12_with_firefox_esr(self):
        # Other FROM lines name a stage, the build argument that picks one, or nothing.
        names = {name for _, name in self.stages}
        bases = [image for image, _ in self.stages if image not in names | {"scratch", "${PROGRAMS}"}]
        self.assertTrue(bases and all(image.startswith("debian:12") for image in bases), bases)
        self.assertIn("firefox-esr", self.text)

    def test_runtime_holds_what_running_and_the_login_tool_need_and_no_compiler(self):
        runtime = self.text[self.text.rindex("\nFROM "):]
        for package in ("libpq5", "tini", "xvfb", "x11vnc", "novnc", "websockify"):
            self.assertRegex(runtime, rf"\s{package}\s", package)
        for package in ("g++", "cmake", "-dev"):
            self.assertNotIn(package, runtime)
        self.assertIn("--strip", self.text)

    def test_runs_the_installed_entry_script_on_its_volume(self):
        volume = re.search(r"^VOLUME (\S+)", self.text, re.M)[1]
        entry = re.search(r"^ENTRYPOINT \[(.*)\]", self.text, re.M)[1]
        self.assertEqual(entry, f'"/usr/bin/tini", "--", "{INSTALL_PREFIX}/libexec/ostrelle/bid-worker-start"')
        self.assertRegex(self.text, rf"(?m)^ENV .*OSTRELLE_STATE_DIR={volume}\b")
        self.assertIn(f"cmake --install /build --prefix {INSTALL_PREFIX}", self.text)
        self.assertRegex(self.text, r"(?m)^USER ostrelle$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
