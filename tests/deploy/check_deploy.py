"""Cross-checks of deploy/ that no schema sees: the manifests, the unit and the
container recipe agree with each other and with what the installed tree holds.

    python3 check_deploy.py SOURCE_DIR
"""
import pathlib
import re
import sys
import unittest

import yaml

SOURCE = pathlib.Path(sys.argv.pop(1)) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
DEPLOY = SOURCE / "deploy"
INSTALL_PREFIX = "/opt/ostrelle"  # where the container recipe installs


def manifests():
    objects = []
    for path in sorted((DEPLOY / "kubernetes").glob("*.yaml")):
        objects += [o for o in yaml.safe_load_all(path.read_text()) if o]
    return {(o["kind"], o["metadata"]["name"]): o for o in objects}


def seconds(text):
    match = re.fullmatch(r"(\d+)(min|s)?", text)
    return int(match[1]) * (60 if match[2] == "min" else 1)


def mebibytes(text):
    match = re.fullmatch(r"(\d+)(Mi|Gi)", text)
    return int(match[1]) * (1024 if match[2] == "Gi" else 1)


class Manifests(unittest.TestCase):
    def setUp(self):
        self.objects = manifests()
        self.sts = self.objects[("StatefulSet", "bid-worker")]
        self.pod = self.sts["spec"]["template"]["spec"]
        self.container = self.pod["containers"][0]

    def test_settings_come_from_the_secret_and_the_config_map_that_exist(self):
        sources = self.container["envFrom"]
        self.assertIn(("ConfigMap", sources[0]["configMapRef"]["name"]), self.objects)
        self.assertIn(("Secret", sources[1]["secretRef"]["name"]), self.objects)
        self.assertNotIn("AGENT_API_KEY", self.objects[("ConfigMap", "bid-worker-settings")]["data"])

    def test_each_pod_keeps_its_instance_directory_on_a_volume_of_its_own(self):
        claim = self.sts["spec"]["volumeClaimTemplates"][0]
        mounts = {m["name"]: m["mountPath"] for m in self.container["volumeMounts"]}
        self.assertEqual(mounts[claim["metadata"]["name"]], "/var/lib/ostrelle/worker")
        self.assertEqual(claim["spec"]["accessModes"], ["ReadWriteOnce"])
        self.assertIn(("Service", self.sts["spec"]["serviceName"]), self.objects)

    def test_liveness_runs_the_installed_check_on_the_worker(self):
        command = self.container["livenessProbe"]["exec"]["command"]
        self.assertEqual(command[0], f"{INSTALL_PREFIX}/libexec/ostrelle/bid-worker-alive")
        self.assertTrue((DEPLOY / pathlib.Path(command[0]).name).exists())

    def test_resources_and_grace_fit_the_worker(self):
        resources = self.container["resources"]
        self.assertGreaterEqual(mebibytes(resources["requests"]["memory"]), 512)
        self.assertGreater(mebibytes(resources["limits"]["memory"]), mebibytes(resources["requests"]["memory"]))
        unit = (DEPLOY / "bid-worker@.service.in").read_text()
        stop = seconds(re.search(r"^TimeoutStopSec=(\S+)$", unit, re.M)[1])
        self.assertGreaterEqual(self.pod["terminationGracePeriodSeconds"], stop)

    def test_selector_matches_the_pods(self):
        labels = self.sts["spec"]["template"]["metadata"]["labels"]
        for key, value in self.sts["spec"]["selector"]["matchLabels"].items():
            self.assertEqual(labels[key], value)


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
