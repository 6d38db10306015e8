#!/usr/bin/python3
# The Ansible collection (ansible_collections/kvst/fleet) against three simulated sites: three
# kvst-sim processes, each a site on a loopback range of its own (127.32.1.0/24 to 127.32.3.0/24,
# and 127.32.4.0/24 for the site whose apply is interrupted),
# three inventory hosts with a local connection and vault-held secrets, the collection's example
# playbook at forks 3. Writes are counted in each simulator's log of the requests it served.
# Also: ansible-doc renders every module, and every module compiles under this Python.
#
#   test_collection.py BUILD_DIR [unittest arguments]
# KVST_KEEP=1 keeps the working directory (inventory, simulator logs, playbook outputs, reports).
import glob
import json
import os
import py_compile
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(ROOT, "ansible_collections", "kvst", "fleet")
PLAYBOOK = os.path.join(COLLECTION, "examples", "site.yml")
MODULES = ["read", "apply", "firmware", "reboot", "locate", "discover"]
BUILD = None  # set from the command line

# A request that changes a unit: IPAPI write, broadcast write, set address; a WEBAPI POST
# other than the handshake and the ring scan.
IPAPI_LINE = re.compile(r"IPAPI 02 ([0-9A-F]{2}) ")
WEBAPI_POST = re.compile(r"WEBAPI POST (\S+)")
IPAPI_CHANGES = {"10", "11", "A0", "A1", "20"}
RECAP = re.compile(r"^(site-\w+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)


# The other operations over every site, their results saved beside the site's files.
OPERATIONS = """
- hosts: kvst_sites
  gather_facts: false
  module_defaults:
    group/kvst.fleet.kvst:
      targets: "{{ kvst_targets }}"
      ipapi_key: "{{ kvst_ipapi_key }}"
      webapi_user: admin
      webapi_pass: "{{ kvst_webapi_pass }}"
      chdir: "{{ kvst_chdir }}"
  tasks:
    - kvst.fleet.locate: {state: "on"}
      register: locate
      tags: carried-out
    - kvst.fleet.reboot:
      register: reboot
    - kvst.fleet.firmware: {image: latest}
      register: firmware
    - kvst.fleet.discover:
        targets: "{{ omit }}"
        range: "{{ kvst_range }}"
        webapi_port: 8080
        dest: "{{ kvst_chdir }}/found.json"
      register: discover
      tags: carried-out
    - ansible.builtin.copy:
        content: "{{ {'locate': locate, 'reboot': reboot | default(None), 'firmware': firmware | default(None),
                      'discover': discover} | to_json }}"
        dest: "{{ kvst_chdir }}/operations.json"
      check_mode: false
      tags: carried-out
"""


def writes_in(log_text):
    n = 0
    for line in log_text.splitlines():
        m = IPAPI_LINE.search(line)
        if m and m.group(1) in IPAPI_CHANGES:
            n += 1
        m = WEBAPI_POST.search(line)
        if m and m.group(1) not in ("/userid", "/scan"):
            n += 1
    return n


def wait_for(what, predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Site(object):
    """One simulated site: two masters speaking IPAPI and WEBAPI (a ring of three mPDUs, and two
    meters), its own IPAPI key, WEBAPI password and SNMP community."""

    def __init__(self, index, work, ipapi_only=False):
        self.name = "site-" + "abcd"[index]
        self.net = "127.32.%d." % (index + 1)
        self.key = secrets.token_hex(8)
        self.password = "pw-" + secrets.token_hex(6)
        self.community = "c" + secrets.token_hex(5)
        self.hall = "Hall %d" % (index + 1)
        self.dir = os.path.join(work, self.name)
        os.makedirs(self.dir)
        self.units = {}  # uid -> {"stdvnm", "idsnbr", "kind"}
        masters = []
        for m, (kind, count) in enumerate([("mpdu", 3), ("mtra", 2)]):
            address = self.net + str(11 + m)
            units = []
            for u in range(1, count + 1):
                values = {"stdvnm": "%s %s-%d" % (self.name, kind, u),
                          "idsnbr": "SN%d%d%d" % (index + 1, m + 1, u)}
                units.append({"kind": kind, "address": u, "hardware_id": "%d-%d-%d" % (index + 1, m + 1, u),
                              "registers": values})
                self.units["%s#%d" % (address, u)] = dict(values, kind=kind)
            masters.append({"address": address, "ipapi_port": 7783, "key": self.key, "units": units,
                            "webapi_port": 8080,
                            "accounts": [{"userid": 2, "user": "admin", "password": self.password}]})
        self.masters = masters
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.targets = os.path.join(self.dir, "targets.json")
        params = {"dontUse": ["WEBAPI"]} if ipapi_only else {"webapi_user": "admin", "webapi_port": 8080}
        with open(self.targets, "w") as f:
            json.dump(dict((self.net + str(11 + m), params) for m in range(2)), f)
        self.log = os.path.join(self.dir, "sim.log")
        self.process = None

    def start(self, ipapi_faults=None):
        """ipapi_faults: master address -> its IPAPI fault switches."""
        faults = ipapi_faults or {}
        with open(self.scenario, "w") as f:
            json.dump({"masters": [dict(m, faults={"ipapi": faults.get(m["address"], {})}) for m in self.masters]}, f)
        self.log_file = open(self.log, "w")
        self.process = subprocess.Popen([os.path.join(BUILD, "sim", "kvst-sim"), "--scenario", self.scenario],
                                        stdout=subprocess.DEVNULL, stderr=self.log_file)
        wait_for(self.name + " to listen", lambda: self.log_text().count("listening on") >= 4
                 or self.process.poll() is not None)
        if self.process.poll() is not None:
            raise AssertionError(self.name + ": kvst-sim ended: " + self.log_text())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(60)
        if self.process:
            self.log_file.close()

    def ipapi_requests(self, master):
        """The IPAPI requests one master received so far (one log line each)."""
        return len(re.findall(r"sim %s: IPAPI [0-9A-F]{2} " % re.escape(master), self.log_text()))

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def cli(self, args):
        """kvst-cli run straight against the simulator: its exit status and document."""
        env = dict(os.environ, KVST_IPAPI_KEY=self.key, KVST_WEBAPI_PASS=self.password)
        r = subprocess.run([os.path.join(BUILD, "cli", "kvst-cli"), "-t", self.targets, "-s"] + args,
                           cwd=self.dir, env=env, stdout=subprocess.PIPE)
        return r.returncode, json.loads(r.stdout)

    def read(self, registers):
        """The units' values read straight from the simulator with kvst-cli."""
        return dict((uid, e["data"]) for uid, e in self.cli(["-r", registers])[1]["data"].items())


class Ansible(object):
    """ansible-playbook and ansible with this tree's collection, in a home of their own."""

    def __init__(self, work, sites):
        self.work = work
        self.inventory = os.path.join(work, "inventory")
        self.vault_password = os.path.join(work, "vault-password")
        with open(self.vault_password, "w") as f:
            f.write(secrets.token_hex(16))
        self.env = dict(os.environ, HOME=work, ANSIBLE_COLLECTIONS_PATH=ROOT, ANSIBLE_NOCOLOR="1",
                        ANSIBLE_FORCE_COLOR="0", ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
                        ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp-remote"),
                        ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_STDOUT_CALLBACK="default",
                        ANSIBLE_CONFIG=os.path.join(work, "ansible.cfg"),
                        PATH=os.path.join(BUILD, "cli") + os.pathsep + os.environ.get("PATH", ""))
        open(self.env["ANSIBLE_CONFIG"], "w").close()
        self.write_inventory(sites)

    def write_inventory(self, sites):
        hosts = {}
        vaults = []
        for s in sites:
            hosts[s.name] = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3"}
            host_vars = os.path.join(self.inventory, "host_vars", s.name)
            os.makedirs(host_vars)
            with open(os.path.join(host_vars, "vars.yml"), "w") as f:
                json.dump({"kvst_targets": s.targets, "kvst_chdir": s.dir, "kvst_range": s.net + "*",
                           "kvst_site_desired": {"*": {"stdvlc": s.hall}}}, f)
            vault = os.path.join(host_vars, "vault.yml")
            with open(vault, "w") as f:
                json.dump({"vault_kvst_ipapi_key": s.key, "vault_kvst_webapi_pass": s.password,
                           "vault_kvst_snmp_community": s.community}, f)
            vaults.append(vault)
        # The example's shared variables, as an operator would keep them.
        os.makedirs(os.path.join(self.inventory, "group_vars"))
        shutil.copy(os.path.join(COLLECTION, "examples", "inventory", "group_vars", "kvst_sites.yml"),
                    os.path.join(self.inventory, "group_vars", "kvst_sites.yml"))
        with open(os.path.join(self.inventory, "hosts.yml"), "w") as f:
            json.dump({"kvst_sites": {"hosts": hosts}}, f)
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", self.vault_password] + vaults,
                       env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def playbook(self, *args):
        """Runs the example playbook at forks 3 with -vvv; (exit status, output, recap)."""
        cmd = ["ansible-playbook", "-i", self.inventory, PLAYBOOK, "--vault-password-file", self.vault_password,
               "-f", "3", "-vvv", "-e", "kvst_report_dir=" + self.reports()] + list(args)
        r = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=600)
        recap = dict((m.group(1), dict(ok=int(m.group(2)), changed=int(m.group(3)), failed=int(m.group(5))))
                     for m in RECAP.finditer(r.stdout))
        return r.returncode, r.stdout, recap

    def adhoc(self, host, module, args):
        return self.run(["ansible", host, "-m", module, "-a", json.dumps(args)])

    def run(self, cmd):
        """A command of ansible's with the inventory, the vault and -vvv; (exit status, output)."""
        cmd = cmd[:1] + ["-i", self.inventory, "--vault-password-file", self.vault_password, "-vvv"] + cmd[1:]
        r = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=300)
        return r.returncode, r.stdout

    def reports(self):
        path = os.path.join(self.work, "reports")
        os.makedirs(path, exist_ok=True)
        return path

    def report(self, site):
        with open(os.path.join(self.reports(), site.name + ".json")) as f:
            return json.load(f)

    def clear_reports(self):
        shutil.rmtree(self.reports())


class ManySites(unittest.TestCase):
    """The example playbook over three sites, run after run (the tests build on each other)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kvst-ansible-")
        if os.environ.get("KVST_KEEP") is not None:
            print("working directory (kept):", cls.work)
        cls.sites = [Site(i, cls.work) for i in range(3)]
        for s in cls.sites:
            s.start()
        cls.ansible = Ansible(cls.work, cls.sites)

    @classmethod
    def tearDownClass(cls):
        for s in cls.sites:
            s.stop()
        if os.environ.get("KVST_KEEP") is None:
            shutil.rmtree(cls.work, ignore_errors=True)

    def assertNoSecret(self, text):
        for s in self.sites:
            for secret in (s.key, s.password, s.community):
                self.assertNotIn(secret, text, "a secret of " + s.name + " is in the output")

    def run_playbook(self, *args):
        logs = [len(s.log_text()) for s in self.sites]
        rc, out, recap = self.ansible.playbook(*args)
        with open(os.path.join(self.work, "playbook-%d.log" % len(os.listdir(self.work))), "w") as f:
            f.write(out)
        self.assertNoSecret(out)
        for s in self.sites:
            path = os.path.join(self.ansible.reports(), s.name + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    self.assertNoSecret(f.read())
        writes = [writes_in(s.log_text()[n:]) for s, n in zip(self.sites, logs)]
        return rc, out, recap, writes

    def wanted(self, site, uid):
        values = {"stuser": "Operations", "stdvlc": site.hall}
        if site.units[uid]["kind"] == "mtra":
            values["stdvnm"] = "Feed meter"
        return values

    def test_1_check_mode_reads_and_plans_with_diffs_and_writes_nothing(self):
        rc, out, recap, writes = self.run_playbook("--check", "--diff")
        self.assertEqual(rc, 0, out[-3000:])
        self.assertEqual(writes, [0, 0, 0], "check mode sent a write")
        for s in self.sites:
            self.assertEqual(recap[s.name]["failed"], 0)
            report = self.ansible.report(s)
            # The facts hold every unit's values as the simulator holds them, by uid and serial.
            self.assertEqual(sorted(report["units"]), sorted(s.units))
            for uid, unit in s.units.items():
                self.assertEqual(report["units"][uid]["stdvnm"], unit["stdvnm"])
                self.assertEqual(report["units"][uid]["idsnbr"], unit["idsnbr"])
                self.assertEqual(report["units_by_serial"][unit["idsnbr"]]["uid"], uid)
            # Apply in check mode: changed, with a before/after per unit; the secret as "***".
            applied = report["applied"]
            self.assertTrue(applied["changed"])
            self.assertEqual(applied["written"], 0)
            diffs = dict((d["before_header"], d) for d in applied["diff"])
            self.assertEqual(sorted(diffs), sorted(s.units))
            for uid, unit in s.units.items():
                after = diffs[uid]["after"]
                self.assertIn('stdvlc: "%s"\n' % s.hall, after)
                self.assertIn('stuser: "Operations"\n', after)
                self.assertIn('sncmpb: "***"\n', after)
                self.assertIn('sncmpb: "***"\n', diffs[uid]["before"])
                self.assertEqual('stdvnm: "Feed meter"' in after, unit["kind"] == "mtra", uid)
            self.assertIn("+stdvlc: \"%s\"" % s.hall, out)

    def test_2_apply_changes_the_units_and_the_plan_after_it_is_empty(self):
        rc, out, recap, writes = self.run_playbook("--diff")
        self.assertEqual(rc, 0, out[-3000:])
        for s, n in zip(self.sites, writes):
            report = self.ansible.report(s)
            self.assertTrue(report["applied"]["changed"])
            self.assertEqual(report["applied"]["written"], 3 * len(s.units) + 2)
            self.assertGreaterEqual(n, report["applied"]["written"])
            for uid, unit in report["applied"]["plan"]["units"].items():
                self.assertTrue(unit["in_wanted_state"], uid)
                for name, change in unit["changes"].items():
                    self.assertEqual(change["result"], "written and verified", uid + " " + name)
            self.assertFalse(report["replan"]["changed"])
            self.assertEqual(report["replan"]["plan"]["totals"]["changes"], 0)
            # Read back from the simulator itself.
            held = s.read("stdvnm,stdvlc,stuser")
            for uid in s.units:
                for name, value in self.wanted(s, uid).items():
                    self.assertEqual(held[uid][name], value, uid + " " + name)

    def test_3_the_same_apply_again_is_ok_not_changed_and_writes_nothing(self):
        rc, out, recap, writes = self.run_playbook()
        self.assertEqual(rc, 0, out[-3000:])
        self.assertEqual(writes, [0, 0, 0], "a second apply sent a write")
        for s in self.sites:
            report = self.ansible.report(s)
            self.assertFalse(report["applied"]["changed"])
            self.assertEqual(report["applied"]["written"], 0)
            self.assertFalse(report["plan"]["changed"])
        self.assertRegex(out, r"ok: \[site-a\]")

    def test_4_operations_plan_in_check_mode_and_change_nothing(self):
        playbook = os.path.join(self.work, "operations.yml")
        with open(playbook, "w") as f:
            f.write(OPERATIONS)
        logs = [len(s.log_text()) for s in self.sites]
        rc, out = self.ansible.run(["ansible-playbook", playbook, "--check"])
        self.assertEqual(rc, 0, out[-3000:])
        self.assertEqual([writes_in(s.log_text()[n:]) for s, n in zip(self.sites, logs)], [0, 0, 0])
        self.assertNoSecret(out)
        for s in self.sites:
            with open(os.path.join(s.dir, "operations.json")) as f:
                r = json.load(f)
            masters = [s.net + "11", s.net + "12"]
            self.assertTrue(r["locate"]["changed"])
            self.assertEqual(sorted(r["locate"]["locate"]), sorted(s.units))
            self.assertTrue(all(u["data"] == {"stblsu": 1} for u in r["locate"]["locate"].values()))
            self.assertTrue(r["reboot"]["changed"])
            self.assertEqual(sorted(r["reboot"]["reboot"]), masters)
            self.assertEqual(r["reboot"]["reboot"][masters[0]]["units"], [3, 2, 1])
            self.assertTrue(r["firmware"]["changed"])
            self.assertEqual(sorted(r["firmware"]["firmware"]["devices"]), masters)
            self.assertTrue(r["firmware"]["firmware"]["transfers"])
            self.assertTrue(r["discover"]["changed"])
            self.assertEqual(sorted(r["discover"]["targets"]), masters)
            self.assertFalse(os.path.exists(os.path.join(s.dir, "found.json")), "check mode wrote the targets file")
        # Carried out: the backlights are switched, the targets file is written once.
        for run in range(2):
            rc, out = self.ansible.run(["ansible-playbook", playbook, "--tags", "carried-out"])
            self.assertEqual(rc, 0, out[-3000:])
            for s in self.sites:
                with open(os.path.join(s.dir, "operations.json")) as f:
                    r = json.load(f)
                self.assertTrue(r["locate"]["changed"])
                self.assertTrue(all(u["data"] == {"stblsu": True} for u in r["locate"]["locate"].values()))
                self.assertEqual(r["discover"]["changed"], run == 0)
                with open(os.path.join(s.dir, "found.json")) as f:
                    self.assertEqual(sorted(json.load(f)), [s.net + "11", s.net + "12"])

    def test_5_exit_statuses_fail_the_task_or_not_as_asked(self):
        # 2: a document kvst-cli refuses fails the task with kvst-cli's message.
        rc, out = self.ansible.adhoc("site-a", "kvst.fleet.apply", {
            "targets": "{{ kvst_targets }}", "ipapi_key": "{{ kvst_ipapi_key }}", "chdir": "{{ kvst_chdir }}",
            "desired": {"*": {"nosuch": 1}}})
        self.assertNotEqual(rc, 0)
        self.assertIn("FAILED", out)
        self.assertIn('register \\"nosuch\\"', out)
        self.assertNoSecret(out)

    def test_6_an_unreachable_site_fails_its_own_task_only(self):
        down = self.sites[2]
        down.stop()
        self.ansible.clear_reports()
        rc, out, recap, writes = self.run_playbook()
        self.assertNotEqual(rc, 0)
        self.assertEqual(recap[down.name]["failed"], 1)
        self.assertIn("partial result: %s11 unreachable" % down.net, out)
        for s in self.sites[:2]:
            self.assertEqual(recap[s.name]["failed"], 0, out[-3000:])
            self.assertFalse(self.ansible.report(s)["applied"]["changed"])
        self.assertFalse(os.path.exists(os.path.join(self.ansible.reports(), down.name + ".json")))
        # With partial results allowed the read succeeds, with a warning.
        rc, out = self.ansible.adhoc(down.name, "kvst.fleet.read", {
            "targets": "{{ kvst_targets }}", "ipapi_key": "{{ kvst_ipapi_key }}", "chdir": "{{ kvst_chdir }}",
            "registers": ["stdvnm"], "allow_partial": True})
        self.assertEqual(rc, 0, out)
        self.assertIn('"partial": true', out)
        self.assertIn("[WARNING]: partial result", out)
        self.assertNoSecret(out)


def kvst_cli_processes(targets):
    """The pids of the kvst-cli processes running on a targets file."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except (IOError, OSError):
            continue
        if argv[0].endswith(b"kvst-cli") and targets.encode() in argv:
            pids.append(int(entry))
    return pids


class Interrupted(unittest.TestCase):
    """kvst-cli stopped by Ctrl-C in the middle of an apply: the task fails as interrupted."""

    def test_an_interrupted_apply_fails_its_task_as_interrupted(self):
        work = tempfile.mkdtemp(prefix="kvst-ansible-int-")
        site = Site(3, work, ipapi_only=True)
        # The write left unanswered holds kvst-cli for this long: time enough to find and stop it.
        with open(os.path.join(site.dir, "hlapi_config.json"), "w") as f:
            json.dump({"ipapi_timeout": 10}, f)
        desired = os.path.join(site.dir, "desired.json")
        with open(desired, "w") as f:
            json.dump({"*": {"stdvlc": "Stopped"}}, f)
        # The plan alone shows how many requests identifying and reading send to the first master;
        # from the first request after them (its first write) that master answers nothing.
        site.start()
        self.assertEqual(site.cli(["--apply", desired])[0], 4)
        master = site.net + "11"
        plan_requests = site.ipapi_requests(master)
        site.stop()
        site.start({master: {"no_reply": True, "skip": plan_requests}})
        ansible = Ansible(work, [site])
        try:
            proc = subprocess.Popen(
                ["ansible", "-i", ansible.inventory, site.name, "--vault-password-file", ansible.vault_password,
                 "-m", "kvst.fleet.apply", "-a", json.dumps({
                     "targets": "{{ kvst_targets }}", "ipapi_key": "{{ kvst_ipapi_key }}",
                     "chdir": "{{ kvst_chdir }}", "src": desired})],
                env=ansible.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            wait_for("the first write", lambda: site.ipapi_requests(master) > plan_requests or proc.poll() is not None)
            self.assertIsNone(proc.poll(), "the apply ended before its first write was answered")
            pids = kvst_cli_processes(site.targets)
            self.assertEqual(len(pids), 1, site.log_text()[-3000:])
            os.kill(pids[0], signal.SIGINT)
            out = proc.communicate(timeout=300)[0]
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("FAILED", out)
            self.assertIn('"rc": 130', out)
            self.assertIn('"msg": "interrupted: Interrupted', out)
        finally:
            site.stop()
            shutil.rmtree(work, ignore_errors=True)


class Documentation(unittest.TestCase):
    def test_ansible_doc_renders_every_module(self):
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=ROOT, HOME=tempfile.mkdtemp(prefix="kvst-ansible-doc-"))
        listed = subprocess.run(["ansible-doc", "-l", "kvst.fleet"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True)
        for module in MODULES:
            self.assertIn("kvst.fleet." + module, listed.stdout)
            r = subprocess.run(["ansible-doc", "kvst.fleet." + module], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True)
            self.assertEqual(r.returncode, 0, module + ": " + r.stderr)
            self.assertEqual(r.stderr, "", module)
            for part in ("OPTIONS", "EXAMPLES", "RETURN VALUES", "targets", "ipapi_key"):
                self.assertIn(part, r.stdout, module)
        shutil.rmtree(env["HOME"], ignore_errors=True)

    def test_the_collection_installs_from_the_tree(self):
        home = tempfile.mkdtemp(prefix="kvst-ansible-galaxy-")
        env = dict(os.environ, HOME=home, ANSIBLE_COLLECTIONS_PATH=os.path.join(home, "collections"))
        r = subprocess.run(["ansible-galaxy", "collection", "install", COLLECTION, "-p", env["ANSIBLE_COLLECTIONS_PATH"]],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("WARNING", r.stdout)
        listed = subprocess.run(["ansible-doc", "-l", "kvst.fleet"], env=env, stdout=subprocess.PIPE,
                                universal_newlines=True).stdout
        for module in MODULES:
            self.assertIn("kvst.fleet." + module, listed)
        shutil.rmtree(home, ignore_errors=True)

    def test_modules_compile_under_this_python(self):
        files = glob.glob(os.path.join(COLLECTION, "plugins", "*", "*.py"))
        self.assertGreaterEqual(len(files), len(MODULES) + 2)
        for path in files:
            py_compile.compile(path, cfile=os.path.join(tempfile.gettempdir(), "kvst-compile-check.pyc"),
                               doraise=True)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
