#!/usr/bin/python3
"""Many sites at once: one playbook of the kvst.fleet collection against sequential kvst-cli runs.

Run by scripts/bench (group "sites"). Ten simulated sites (one kvst-sim each, 10 masters x 20
units, 10 ms before every answer, on 127.0.100.x to 127.0.109.x), each planned with
kvst-cli --apply (a desired state of four registers for every unit, nothing written):

  sequential  ten kvst-cli runs one after the other, one per site: each site's wall time alone
              and their sum.
  playbook    one ansible-playbook run (forks 10, local connection, one host per site) whose one
              task is kvst.fleet.apply in check mode over the same sites: its wall time, from
              start to end of ansible-playbook, against the slowest single site (goal: within
              1.3x, the sites run side by side).

Also printed: the control machine's peak resident set over the playbook's processes (the largest
one, and the sum over ansible-playbook and its forks sampled from /proc), and the size of the
registered results per unit, which is what the control machine holds per site. Results go to
<out>/sites.txt and <out>/sites.json. Every contender runs in turn within each round; figures
are medians over the rounds.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import Sim, median, run_cli, site_scenario, targets_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITES = 10
MASTERS = 10
UNITS = 20
STATE = {"*": {"stdvlc": "Hall 7", "stuser": "Operations", "stpkdr": 1, "stolnm": {"1": "Web 1"}}}
PLAYBOOK = """- hosts: sites
  gather_facts: false
  tasks:
    - kvst.fleet.apply:
        targets: "{{ targets }}"
        chdir: "{{ chdir }}"
        kvst_cli: "{{ cli }}"
        src: "{{ state }}"
      check_mode: true
"""
# The same play with a task that costs nothing: what Ansible itself takes per run.
NOOP_PLAYBOOK = """- hosts: sites
  gather_facts: false
  tasks:
    - ansible.builtin.command: "true"
"""
RECAP = re.compile(r"^site-\d+\s+: ok=1\s+changed=1\s+unreachable=0\s+failed=0", re.M)


def first_address(site):
    return "127.0.%d.1" % (100 + site)


class RssSampler:
    """Samples the resident sets of a process tree from /proc until stopped: the peak sum."""

    def __init__(self, pid):
        self.pid, self.peak_sum, self.peak_one, self._stop = pid, 0, 0, threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _tree(self):
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        parts = f.read().rsplit(")", 1)[1].split()
                    children.setdefault(int(parts[1]), []).append(int(entry))
                except OSError:
                    pass
        out, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            out.append(pid)
            todo.extend(children.get(pid, []))
        return out

    def _rss_kib(self, pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self):
        while not self._stop.is_set():
            # Only the Python processes: ansible-playbook and its forks, not the kvst-cli they run.
            sizes = [self._rss_kib(p) for p in self._tree() if self._is_python(p)]
            self.peak_sum = max(self.peak_sum, sum(sizes))
            self.peak_one = max([self.peak_one] + sizes)
            self._stop.wait(0.05)

    def _is_python(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return b"python" in f.read().split(b"\0")[0]
        except OSError:
            return False

    def stop(self):
        self._stop.set()
        self.thread.join()
        return self.peak_sum / 1024.0, self.peak_one / 1024.0


def prepare(work, cli):
    os.makedirs(work)
    sites = []
    state = os.path.join(work, "state.json")
    with open(state, "w") as f:
        json.dump(STATE, f)
    hosts = {}
    for i in range(SITES):
        d = os.path.join(work, "site-%d" % i)
        os.makedirs(d)
        targets = os.path.join(d, "targets.json")
        with open(targets, "w") as f:
            json.dump(targets_for(first_address(i), MASTERS), f)
        with open(os.path.join(d, "hlapi_config.json"), "w") as f:
            json.dump({"max_threads": 52}, f)
        hosts["site-%d" % i] = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                                "targets": targets, "chdir": d, "cli": cli, "state": state}
        sites.append((d, targets))
    inventory = os.path.join(work, "inventory.json")
    with open(inventory, "w") as f:
        json.dump({"sites": {"hosts": hosts}}, f)
    playbooks = []
    for name, text in (("plan.yml", PLAYBOOK), ("noop.yml", NOOP_PLAYBOOK)):
        playbooks.append(os.path.join(work, name))
        with open(playbooks[-1], "w") as f:
            f.write(text)
    return sites, state, inventory, playbooks


def check_plan(out, label):
    doc = json.loads(out)
    units = len((doc.get("plan") or {}).get("units", {}))
    if units != MASTERS * UNITS:
        raise RuntimeError("%s planned %d of %d units: %s" % (label, units, MASTERS * UNITS, out[:400]))


def run_playbook(work, inventory, playbook):
    env = dict(os.environ, HOME=work, ANSIBLE_COLLECTIONS_PATH=ROOT, ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp-remote"),
               ANSIBLE_CONFIG=os.path.join(work, "ansible.cfg"))
    start = time.perf_counter()
    proc = subprocess.Popen(["ansible-playbook", "-i", inventory, playbook, "-f", str(SITES)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sampler = RssSampler(proc.pid)
    out = proc.communicate()[0].decode("utf-8", "replace")
    wall = time.perf_counter() - start
    rss_sum, rss_one = sampler.stop()
    # Every site planned its units and found changes pending (kvst-cli exit 4: "changed").
    if proc.returncode != 0 or len(RECAP.findall(out)) != SITES:
        raise RuntimeError("ansible-playbook did not plan every site: " + out[-3000:])
    return wall, rss_sum, rss_one


def measure(args, cli, work, latency):
    """One layout at one latency: medians over the rounds."""
    sites, state, inventory, (playbook, noop) = prepare(os.path.join(work, "latency-%g" % latency), cli)
    sims = []
    singles, sums, walls, noops, rss, doc_bytes = [], [], [], [], [], []
    try:
        for i in range(SITES):
            scenario = site_scenario(first_address(i), MASTERS, UNITS)
            scenario["masters"][0]["latency"] = latency
            sims.append(Sim(os.path.join(args.build, "sim", "kvst-sim"), scenario, work, "site-%d" % i))
        for _ in range(args.rounds):
            times = []
            for i, (d, targets) in enumerate(sites):
                wall, _, out = run_cli(cli, d, ["-t", targets, "--apply", state, "-s"])[:3]
                check_plan(out, "site %d" % i)
                times.append(wall)
                doc_bytes.append(len(out))
            singles.append(max(times))
            sums.append(sum(times))
            wall, rss_sum, rss_one = run_playbook(work, inventory, playbook)
            walls.append(wall)
            rss.append((rss_sum, rss_one))
            noops.append(run_playbook(work, inventory, noop)[0])
    finally:
        for sim in sims:
            sim.stop()
    return {"latency_s": latency, "slowest_site_s": median(singles), "sequential_sum_s": median(sums),
            "playbook_s": median(walls), "noop_playbook_s": median(noops), "runs_slowest": singles,
            "runs_sum": sums, "runs_playbook": walls, "runs_noop": noops,
            "control_rss_sum_mib": max(r[0] for r in rss), "control_rss_largest_mib": max(r[1] for r in rss),
            "plan_bytes_per_unit": median(doc_bytes) / float(MASTERS * UNITS)}


def describe(f):
    return "\n".join([
        "%d sites x %d units, %g ms before every answer; kvst.fleet.apply in check mode at forks %d"
        % (SITES, MASTERS * UNITS, f["latency_s"] * 1e3, SITES),
        "  playbook wall time          %.2f s" % f["playbook_s"],
        "  slowest single site alone   %.2f s   ratio %.2fx (goal <= 1.3x)"
        % (f["slowest_site_s"], f["playbook_s"] / f["slowest_site_s"]),
        "  %d sequential kvst-cli runs  %.2f s   playbook %.1fx faster"
        % (SITES, f["sequential_sum_s"], f["sequential_sum_s"] / f["playbook_s"]),
        "  the same play, a no-op task %.2f s   (Ansible's own cost per run)" % f["noop_playbook_s"],
        "  control machine, peak RSS   %.0f MiB over ansible-playbook and its forks (largest process %.0f MiB)"
        % (f["control_rss_sum_mib"], f["control_rss_largest_mib"]),
        "  plan document               %.0f bytes per unit" % f["plan_bytes_per_unit"],
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("KVST_BENCH_ROUNDS", "3")))
    parser.add_argument("--latencies", default="0.01,0.05", help="seconds before every answer, separated by ,")
    args = parser.parse_args()
    cli = os.path.join(args.build, "cli", "kvst-cli")
    work = tempfile.mkdtemp(prefix="kvst-bench-sites-")
    open(os.path.join(work, "ansible.cfg"), "w").close()
    figures = [measure(args, cli, work, float(latency)) for latency in args.latencies.split(",")]
    text = "\n".join(describe(f) for f in figures)
    print(text)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "sites.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "sites.json"), "w") as f:
        json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
