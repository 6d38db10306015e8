#!/usr/bin/python3
"""Many sites at once: one playbook of the kvst.fleet collection against sequential kvst-cli runs.

Run by scripts/bench (group "sites"). Ten simulated sites (one kvst-sim each, 10 masters x 20
units, 10 ms before every answer, on 127.0.100.x to 127.0.109.x), each planned with
kvst-cli --apply (a desired state of four registers for every unit, nothing written):

  sequential  ten kvst-cli runs one after the other, one per site, as a user runs it: each
              site's wall time alone and their sum.
  playbook    one ansible-playbook run (forks 10, local connection with pipelining and an explicit
              interpreter, one host per site, the free strategy) whose one task is kvst.fleet.apply
              in check mode over the same sites: its wall time, from start to end of
              ansible-playbook, against the slowest single site (goal: within 1.3x, the sites run
              side by side).

Both are timed the same way: the process started, waited for, nothing sampled beside it, under
the same open-file limit, the same hlapi_config.json. Ansible's own fixed cost per run is taken
apart in the same rounds, each step adding one thing to the one before:

  start-up    ansible-playbook --version: the interpreter and Ansible's own imports;
  empty play  the same inventory and play with no task: configuration, inventory, playbook,
              Ansible's preloading of its plugins, and its exit;
  raw task    one command per host without a module: forking a worker per host and a connection;
  module      ansible.builtin.ping: building the module payload once, and a Python module started
              on every host (interpreter, Ansible's module library, argument handling).

Also printed (from one more playbook run, not timed): the control machine's peak resident set over
the playbook's processes (the largest one, and the sum over ansible-playbook and its forks sampled
from /proc), and the size of the plan document per unit, which is what the control machine holds
per site. Results go to <out>/sites.txt and <out>/sites.json. Every contender runs in turn within
each round; figures are medians over the rounds.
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
from compare import MAX_THREADS, Sim, limited_open_files, median, site_scenario, targets_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITES = 10
MASTERS = 10
UNITS = 20
STATE = {"*": {"stdvlc": "Hall 7", "stuser": "Operations", "stpkdr": 1, "stolnm": {"1": "Web 1"}}}
PLAYBOOK = """- hosts: sites
  gather_facts: false
  strategy: {strategy}
  tasks:
    - kvst.fleet.apply:
        targets: "{{{{ targets }}}}"
        chdir: "{{{{ chdir }}}}"
        kvst_cli: "{{{{ cli }}}}"
        src: "{{{{ state }}}}"
      check_mode: true
"""
# The same play with less in it, step by step: what Ansible itself takes per run.
FIXED_COST = (
    ("empty", "empty play, no task", "  tasks: []\n"),
    ("raw", "one raw command per host", "  tasks:\n    - ansible.builtin.raw: \"true\"\n"),
    ("module", "one no-op module per host", "  tasks:\n    - ansible.builtin.ping:\n"),
)
PLAY_HEAD = "- hosts: sites\n  gather_facts: false\n  strategy: free\n"
RECAP = re.compile(r"^site-\d+\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=0\s+failed=0", re.M)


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
            json.dump({"scan_early_end": 1, "max_threads": MAX_THREADS}, f)
        # As the example inventory sets them: no interpreter discovery, the module over stdin.
        hosts["site-%d" % i] = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                                "ansible_pipelining": True, "targets": targets, "chdir": d, "cli": cli,
                                "state": state}
        sites.append((d, targets))
    inventory = os.path.join(work, "inventory.json")
    with open(inventory, "w") as f:
        json.dump({"sites": {"hosts": hosts}}, f)
    # The same play and inventory without pipelining and with the linear strategy (Ansible's
    # defaults): what those two settings save.
    defaults = os.path.join(work, "inventory-defaults.json")
    with open(defaults, "w") as f:
        json.dump({"sites": {"hosts": {name: dict(host, ansible_pipelining=False) for name, host in hosts.items()}}}, f)
    playbooks = {}
    for key, strategy in (("plan", "free"), ("plan_defaults", "linear")):
        playbooks[key] = os.path.join(work, key + ".yml")
        with open(playbooks[key], "w") as f:
            f.write(PLAYBOOK.format(strategy=strategy))
    for key, _, tasks in FIXED_COST:
        playbooks[key] = os.path.join(work, key + ".yml")
        with open(playbooks[key], "w") as f:
            f.write(PLAY_HEAD + tasks)
    return sites, state, {"tuned": inventory, "defaults": defaults}, playbooks


def check_plan(out, label):
    doc = json.loads(out)
    units = len((doc.get("plan") or {}).get("units", {}))
    if units != MASTERS * UNITS:
        raise RuntimeError("%s planned %d of %d units: %s" % (label, units, MASTERS * UNITS, out[:400]))


def ansible_env(work):
    return dict(os.environ, HOME=work, ANSIBLE_COLLECTIONS_PATH=ROOT, ANSIBLE_NOCOLOR="1",
                ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp-remote"),
                ANSIBLE_CONFIG=os.path.join(work, "ansible.cfg"))


def timed(cmd, cwd=None, env=None):
    """One process as a user starts it, from its start to its end: (wall seconds, exit status,
    stdout, stderr, CPU seconds of the process and the processes it waited for). Nothing else runs
    in this process meanwhile."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=err,
                                preexec_fn=limited_open_files)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
    return (wall, proc.returncode, out.decode("utf-8", "replace"), text, usage.ru_utime + usage.ru_stime)


def playbook_cmd(inventory, playbook):
    return ["ansible-playbook", "-i", inventory, playbook, "-f", str(SITES)]


def run_playbook(work, inventory, playbook, changed):
    """The playbook, timed; every site's recap must show its one task (ok and changed counts as
    strings; None: a play without tasks, which has no recap per site)."""
    wall, rc, out, err, cpu = timed(playbook_cmd(inventory, playbook), env=ansible_env(work))
    recaps = RECAP.findall(out)
    if rc != 0 or len(recaps) != (SITES if changed else 0) or any(r != changed for r in recaps):
        raise RuntimeError("ansible-playbook did not run on every site: " + (out + err)[-3000:])
    return wall, cpu


def playbook_memory(work, inventory, playbook):
    """One more, untimed run of the playbook with its processes sampled: peak RSS (sum, largest)."""
    proc = subprocess.Popen(playbook_cmd(inventory, playbook), env=ansible_env(work), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=limited_open_files)
    sampler = RssSampler(proc.pid)
    proc.communicate()
    return sampler.stop()


def run_site(cli, d, targets, state, label):
    """One site's plan by kvst-cli alone, as a user runs it."""
    wall, rc, out, err, cpu = timed([cli, "-t", targets, "--apply", state, "-s"], cwd=d)
    if rc != 4:
        raise RuntimeError("%s: kvst-cli ended with %d (4, changes pending, expected): %s" % (label, rc, err[-600:]))
    check_plan(out, label)
    return wall, cpu, len(out)


# What each round runs beside the sites one by one: (figure, which inventory, playbook, the recap
# expected per site as (ok, changed), None for a play without tasks).
PLAYBOOK_RUNS = (("playbook", "tuned", "plan", ("1", "1")),
                 ("playbook_defaults", "defaults", "plan_defaults", ("1", "1")),
                 ("empty", "tuned", "empty", None), ("raw", "tuned", "raw", ("1", "1")),
                 ("module", "tuned", "module", ("1", "0")))


def one_round(cli, work, layout, runs, cpus, doc_bytes):
    sites, state, inventories, playbooks = layout
    times, site_cpus = [], []
    for i, (d, targets) in enumerate(sites):
        wall, cpu, size = run_site(cli, d, targets, state, "site %d" % i)
        times.append(wall)
        site_cpus.append(cpu)
        doc_bytes.append(size)
    runs["slowest"].append(max(times))
    runs["sum"].append(sum(times))
    cpus["sum"].append(sum(site_cpus))
    for key, inventory, playbook, changed in PLAYBOOK_RUNS:
        wall, cpu = run_playbook(work, inventories[inventory], playbooks[playbook], changed)
        runs[key].append(wall)
        cpus[key].append(cpu)
    wall, _, _, _, cpu = timed(["ansible-playbook", "--version"], env=ansible_env(work))
    runs["startup"].append(wall)
    cpus["startup"].append(cpu)


def measure(args, cli, work, latency):
    """One layout at one latency: medians over the rounds."""
    layout = prepare(os.path.join(work, "latency-%g" % latency), cli)
    sims = []
    runs = {key: [] for key in ("slowest", "sum", "startup") + tuple(r[0] for r in PLAYBOOK_RUNS)}
    cpus = {key: [] for key in runs}
    doc_bytes = []
    try:
        for i in range(SITES):
            scenario = site_scenario(first_address(i), MASTERS, UNITS)
            scenario["masters"][0]["latency"] = latency
            sims.append(Sim(os.path.join(args.build, "sim", "kvst-sim"), scenario, work, "site-%d" % i))
        for _ in range(args.rounds):
            one_round(cli, work, layout, runs, cpus, doc_bytes)
        rss_sum, rss_one = playbook_memory(work, layout[2]["tuned"], layout[3]["plan"])
    finally:
        for sim in sims:
            sim.stop()
    figures = {"latency_s": latency, "control_rss_sum_mib": rss_sum, "control_rss_largest_mib": rss_one,
               "plan_bytes_per_unit": median(doc_bytes) / float(MASTERS * UNITS)}
    for key, values in runs.items():
        figures[key + "_s"] = median(values)
        figures["runs_" + key] = values
        if cpus[key]:
            figures[key + "_cpu_s"] = median(cpus[key])
    return figures


def describe(f):
    ratio = f["playbook_s"] / f["slowest_s"]
    ansible_own = f["playbook_s"] - f["slowest_s"]
    lines = [
        "%d sites x %d units, %g ms before every answer; kvst.fleet.apply in check mode at forks %d"
        % (SITES, MASTERS * UNITS, f["latency_s"] * 1e3, SITES),
        "  playbook wall time          %.2f s" % f["playbook_s"],
        "  slowest single site alone   %.2f s   ratio %.2fx (goal <= 1.3x)" % (f["slowest_s"], ratio),
        "  the same playbook without pipelining, linear strategy  %.2f s   ratio %.2fx"
        % (f["playbook_defaults_s"], f["playbook_defaults_s"] / f["slowest_s"]),
        "  %d sequential kvst-cli runs  %.2f s   playbook %.1fx faster"
        % (SITES, f["sum_s"], f["sum_s"] / f["playbook_s"]),
        "  playbook minus slowest site %.2f s   (1.3x allows %.2f s)" % (ansible_own, 0.3 * f["slowest_s"]),
        "  Ansible's own cost per run, step by step (same inventory, forks and settings):",
        "    %-30s %5.2f s wall  %5.2f s CPU" % ("ansible-playbook --version", f["startup_s"], f["startup_cpu_s"]),
    ]
    previous = "startup"
    for key, label, _ in FIXED_COST:
        lines.append("    %-30s %5.2f s wall  %5.2f s CPU   (+%.2f s wall, +%.2f s CPU)"
                     % (label, f[key + "_s"], f[key + "_cpu_s"], f[key + "_s"] - f[previous + "_s"],
                        f[key + "_cpu_s"] - f[previous + "_cpu_s"]))
        previous = key
    lines.append("    %-30s %5.2f s wall  %5.2f s CPU   (of which the ten kvst-cli runs alone took %.2f s CPU)"
                 % ("the plan playbook", f["playbook_s"], f["playbook_cpu_s"], f["sum_cpu_s"]))
    lines += [
        "  ratio with the no-op module play taken off  %.2fx" % ((f["playbook_s"] - f["module_s"]) / f["slowest_s"]),
        "  control machine, peak RSS   %.0f MiB over ansible-playbook and its forks (largest process %.0f MiB)"
        % (f["control_rss_sum_mib"], f["control_rss_largest_mib"]),
        "  plan document               %.0f bytes per unit" % f["plan_bytes_per_unit"],
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("KVST_BENCH_ROUNDS", "3")))
    parser.add_argument("--latencies", default="0.01,0.05", help="seconds before every answer, separated by ,")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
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
