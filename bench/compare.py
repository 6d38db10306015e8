#!/usr/bin/python3
"""Side-by-side figures of KVST against its bounds and peers, measured in one run.

Run by scripts/bench (group "compare"); it prints one table of ratios and writes it, with the
raw figures, to <out>/compare.txt and <out>/compare.json.

  site      kvst-cli identifies and reads every unit of 100 masters x 20 units, of 20 x 100 and of
            500 x 20 (10 000 units), kvst-sim with 10 ms before every answer, the default
            settings, with the ring scan's early end on and off, against the lower bound:
            exchanges per master x latency, for as many rounds as the masters take at
            max_threads (52) at once. The exchanges are counted by kvst-sim. Split by kvst-cli's
            progress lines: the identification, the bulk read (against its share of the bound)
            and the document written with the exit.
  rss       kvst-cli's peak resident set, peak open files and threads, per site, under a soft
            open-file limit of 1024 (what most desktops start a program with).
  scan      the library scanner on a /24 holding 20 masters (kvst-cli's "Scanning (network)"
            phase, from its progress lines) against `nmap -sT -p 7783` on the same addresses.
  workbook  XLSXFile export and import of 1000 devices x 20 registers (kvst-bench) against
            openpyxl on the same cells, and the export against a bare libxlsxwriter program
            writing those cells (its faster mode is the floor). The import is measured on the
            workbook as exported (inline strings) and on the same table with a shared-string
            table (as spreadsheet programs save it); openpyxl reads the same two files.
  apply     the plan of kvst-cli --apply (a desired state of 10 registers for every unit of
            100 masters x 20 units, nothing written) against the plain -r of the same 10
            registers on the same site: wall time, and the exchanges each costs (counted by
            kvst-sim on a fresh site per contender), which are the same when the plan costs
            one bulk read.
  empty     kvst-cli with an empty targets file.
  window    the main window in a real window under Xvfb (kvst-window-bench) at 200, 1000 and 2000
            units, with kvst-cli on the same site and a plain QTableWidget as the list's floor, in
            the same run (bench/window_bench.py).

Every contender runs in turn within each round, so that both see the same machine load; the
figures are medians over the rounds. Addresses: 127.0.81.x (100 masters), 127.0.83.x (20 x 100),
127.0.86.x and 127.0.87.x (500 x 20), 127.0.82.x (scan), 127.0.85.x (apply). IPAPI listens on
7783: run it in a network namespace of its own when other work on the machine may use those
addresses.
"""

import argparse
import json
import math
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import window_bench

KEY = "8181818181818181"
LATENCY = 0.01
MAX_THREADS = 52
READ_LIST = "idkvdm,stdvnm,pditem,omkwht"


def median(values):
    return statistics.median(values) if values else float("nan")


class Sim:
    """kvst-sim serving a scenario, its log in a file; stop() returns the exchange counts."""

    def __init__(self, program, scenario, workdir, name):
        self.path = os.path.join(workdir, name + "-scenario.json")
        with open(self.path, "w") as f:
            json.dump(scenario, f)
        self.log = os.path.join(workdir, name + "-sim.log")
        self.masters = sum(m.get("count", 1) for m in scenario["masters"])
        self.proc = subprocess.Popen([program, "--scenario", self.path], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "w"))
        deadline = time.monotonic() + 60
        while self._text().count(" - master ") < self.masters:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("kvst-sim did not start: " + self._text()[-2000:])
            time.sleep(0.05)

    def _text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        m = re.search(r"served (\d+) IPAPI messages and (\d+) WEBAPI requests for (\d+) masters", self._text())
        if not m:
            raise RuntimeError("kvst-sim gave no exchange count")
        return int(m.group(1)), int(m.group(2))


# (first address, masters, units per master); 500 masters take 127.0.86.x and 127.0.87.x.
SITE_LAYOUTS = [("127.0.81.1", 100, 20), ("127.0.83.1", 20, 100), ("127.0.86.1", 500, 20)]
PER_NET = 250  # masters per 127.0.N.0/24 of a site; a larger site goes on in 127.0.N+1


def site_addresses(first_address, masters):
    """The masters' addresses: from first_address on, PER_NET per /24, then the next /24."""
    a, b, c, d = (int(x) for x in first_address.split("."))
    return ["%d.%d.%d.%d" % (a, b, c + i // PER_NET, d + i % PER_NET) for i in range(masters)]


def site_scenario(first_address, masters, units):
    starts = site_addresses(first_address, masters)[::PER_NET]
    return {"masters": [{"address": start, "count": min(PER_NET, masters - n * PER_NET), "ipapi_port": 7783,
                         "key": KEY, "latency": LATENCY,
                         "units": [{"kind": "mpdu", "address": 1, "count": units}]}
                        for n, start in enumerate(starts)]}


def targets_for(first_address, masters):
    params = {"dontUse": ["WEBAPI"], "ipapi_key": KEY, "webapi_user": "admin", "webapi_pass": "",
              "webapi_port": 80}
    return {address: params for address in site_addresses(first_address, masters)}


OPEN_FILE_LIMIT = 1024  # the soft limit most desktops start a program with


class Peaks(threading.Thread):
    """Samples a process's open descriptors and threads until it ends; the peaks of both."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.files, self.threads, self.done = pid, 0, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                self.files = max(self.files, len(os.listdir("/proc/%d/fd" % self.pid)))
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.005)


def limited_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(OPEN_FILE_LIMIT, hard), hard))


def run_cli(cli, workdir, args, early_end=1, phases=None):
    """kvst-cli in workdir (its hlapi_config.json there), under the usual open-file limit: wall
    seconds, peak RSS in MiB, stdout, peak open files and threads. phases, a dict, gets the
    seconds from the start to each of its progress lines that names a phase."""
    with open(os.path.join(workdir, "hlapi_config.json"), "w") as f:
        json.dump({"scan_early_end": early_end, "max_threads": MAX_THREADS}, f)
    start = time.perf_counter()
    proc = subprocess.Popen([cli] + args, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=limited_open_files)
    peaks = Peaks(proc.pid)
    peaks.start()
    errors = threading.Thread(target=read_phases, args=(proc.stderr, start, phases if phases is not None else {}),
                              daemon=True)
    errors.start()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    peaks.done.set()
    errors.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss / 1024.0, out.decode("utf-8", "replace"), peaks.files, peaks.threads


PHASE_LINES = {"Found ": "identified", "Executing": "reading"}


def read_phases(stream, start, phases):
    """Seconds from the start to kvst-cli's progress lines that end the identification ("Found N
    devices"), begin the operation ("Executing...") and end the bulk read (the first "100%" after
    "Executing...")."""
    for raw in stream:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        now = time.perf_counter() - start
        for prefix, phase in PHASE_LINES.items():
            if line.startswith(prefix) and phase not in phases:
                phases[phase] = now
        if line == "100%" and "reading" in phases and "read_end" not in phases:
            phases["read_end"] = now


def count_ok(document, units):
    doc = json.loads(document)
    data = doc.get("data") or {}
    complete = sum(1 for entry in data.values() if all(v is not None for v in entry["data"].values()))
    if doc.get("status") != "ok" or complete != units:
        raise RuntimeError("kvst-cli read %d of %d units completely: %s" % (complete, units, document[:400]))


def site_runs(paths, workdir, name, first, masters, units, rounds, early_end):
    """kvst-cli runs on a simulated site of its own: per run its wall time, identification and
    read times, peak RSS, open files and threads; and the exchanges per run."""
    sim = Sim(paths["sim"], site_scenario(first, masters, units), workdir, name)
    targets = os.path.join(workdir, name + "-targets.json")
    with open(targets, "w") as f:
        json.dump(targets_for(first, masters), f)
    runs = []
    try:
        for _ in range(rounds):
            phases = {}
            wall, peak, out, files, threads = run_cli(
                paths["cli"], workdir, ["-t", targets, "-r", READ_LIST, "--progress", "lines"], early_end, phases)
            count_ok(out, masters * units)
            nan = float("nan")
            runs.append({"wall": wall, "identify": phases.get("identified", nan),
                         "read": phases.get("read_end", nan) - phases.get("reading", nan),
                         "output": wall - phases.get("read_end", nan), "rss": peak, "files": files,
                         "threads": threads})
    finally:
        ipapi, _ = sim.stop()
    return runs, ipapi / rounds


def site(paths, workdir, rounds, layouts, with_off):
    results = []
    for first, masters, units in layouts:
        name = "site-%dx%d" % (masters, units)
        on, exchanges = site_runs(paths, workdir, name, first, masters, units, rounds, 1)
        off, exchanges_off = [], None
        if with_off:
            off, exchanges_off = site_runs(paths, workdir, name + "-off", first, masters, units, 1, 0)
        per_master = exchanges / masters
        round_count = math.ceil(masters / MAX_THREADS)
        bound = round_count * per_master * LATENCY
        # The read's share: the units' group reads (everything but the 4 exchanges per master and
        # the identification read per unit), for as many rounds.
        read_bound = round_count * (per_master - 4 - units) * LATENCY
        results.append({"layout": "%d x %d" % (masters, units), "masters": masters, "units": units,
                        "exchanges_per_master": per_master, "exchanges_per_run": exchanges,
                        "exchanges_per_run_off": exchanges_off, "lower_bound_s": bound,
                        "read_bound_s": read_bound,
                        "early_end_on_s": median([r["wall"] for r in on]),
                        "identify_s": median([r["identify"] for r in on]),
                        "read_s": median([r["read"] for r in on]),
                        "output_s": median([r["output"] for r in on]),
                        "early_end_off_s": median([r["wall"] for r in off]),
                        "runs_on": on, "runs_off": off, "peak_rss_mib": max(r["rss"] for r in on),
                        "peak_open_files": max(r["files"] for r in on),
                        "peak_threads": max(r["threads"] for r in on)})
    return results


def scan(paths, workdir, rounds):
    first = "127.0.82.10"
    sim = Sim(paths["sim"], {"masters": [{"address": first, "count": 20, "ipapi_port": 7783, "key": KEY,
                                          "latency": LATENCY, "units": [{"kind": "mpdu"}]}]}, workdir, "scan")
    targets = os.path.join(workdir, "scan-targets.json")
    with open(targets, "w") as f:
        json.dump({"127.0.82.*": {"dontUse": [], "ipapi_key": KEY, "webapi_user": "admin",
                                  "webapi_pass": "", "webapi_port": 80}}, f)
    ours, nmap = [], []
    try:
        for _ in range(rounds):
            ours.append(timed_scan(paths["cli"], workdir, targets))
            start = time.perf_counter()
            out = subprocess.run([paths["nmap"], "-sT", "-n", "-p", "7783", "127.0.82.0-254"],
                                 capture_output=True, text=True, check=True).stdout
            nmap.append(time.perf_counter() - start)
            if out.count("7783/tcp open") != 20:
                raise RuntimeError("nmap did not find the 20 masters:\n" + out)
    finally:
        sim.stop()
    return {"kvst_s": median(ours), "nmap_s": median(nmap), "runs_kvst": ours, "runs_nmap": nmap}


def timed_scan(cli, workdir, targets):
    """Seconds from kvst-cli's "Scanning (network)" line to its result line for the range."""
    with open(os.path.join(workdir, "hlapi_config.json"), "w") as f:
        json.dump({"max_threads": MAX_THREADS}, f)
    proc = subprocess.Popen([cli, "-t", targets, "-r", "idfwvs"], cwd=workdir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    began = ended = None
    for line in proc.stderr:
        if line.startswith("Scanning (network) "):
            began = time.perf_counter()
        elif line.startswith("127.0.82.* -> "):
            ended = time.perf_counter()
            found = json.loads(line.split(" -> ", 1)[1])
            if len(found) != 20:
                raise RuntimeError("the scanner found %d of the 20 masters: %s" % (len(found), line))
    proc.wait()
    if began is None or ended is None:
        raise RuntimeError("kvst-cli showed no scan")
    return ended - began


def openpyxl_round(source, shared, workdir):
    """openpyxl writing the cells of kvst's workbook (read untimed) and reading that workbook and
    the same table saved with a shared-string table."""
    import openpyxl
    from openpyxl.styles import PatternFill

    book = openpyxl.load_workbook(source)
    sheet = book.active
    cells = [(c.row, c.column, c.value, (c.row <= 2 and c.column >= 2) or (c.row >= 3 and c.column == 1))
             for row in sheet.iter_rows() for c in row if c.value is not None or c.row == 2]
    widths = {letter: d.width for letter, d in sheet.column_dimensions.items() if d.width}

    start = time.perf_counter()
    out = openpyxl.Workbook()
    ws = out.active
    red = PatternFill(fill_type="solid", start_color="FFC7CE", end_color="FFC7CE")
    for r, c, value, is_red in cells:
        cell = ws.cell(row=r, column=c, value=value)
        if is_red:
            cell.fill = red
    for letter, width in widths.items():
        ws.column_dimensions[letter].width = width
    out.save(os.path.join(workdir, "openpyxl.xlsx"))
    export = time.perf_counter() - start

    reads = []
    for path in (source, shared):
        start = time.perf_counter()
        loaded = openpyxl.load_workbook(path).active
        rows = [[c.value for c in row] for row in loaded.iter_rows()]
        reads.append(time.perf_counter() - start)
        if len(rows) != 1002:
            raise RuntimeError("openpyxl read %d rows of %s" % (len(rows), path))
    return export, reads[0], reads[1], len(cells)


BENCH_NAMES = {"BM_Workbook_Export": "export", "BM_Workbook_ExportBare/constant_memory:1": "bare_constant",
               "BM_Workbook_ExportBare/constant_memory:0": "bare_default", "BM_Workbook_Import": "import",
               "BM_Workbook_ImportSharedStrings": "import_shared"}


def workbook(paths, workdir, rounds):
    source = os.path.join(workdir, "kvst.xlsx")
    shared = os.path.join(workdir, "shared.xlsx")
    times = {k: [] for k in list(BENCH_NAMES.values()) + ["openpyxl_export", "openpyxl_import",
                                                         "openpyxl_import_shared"]}
    for _ in range(rounds):
        out = os.path.join(workdir, "workbook.json")
        subprocess.run([paths["bench"], "--benchmark_filter=^BM_Workbook_", "--benchmark_out=" + out,
                        "--benchmark_out_format=json"],
                       env=dict(os.environ, KVST_BENCH_WORKBOOK_OUT=source,
                                KVST_BENCH_SHARED_WORKBOOK_OUT=shared),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for b in json.load(f)["benchmarks"]:
                if b["name"] in BENCH_NAMES:
                    times[BENCH_NAMES[b["name"]]].append(b["real_time"] / 1000.0)  # ms -> s
        export, imported, imported_shared, cells = openpyxl_round(source, shared, workdir)
        times["openpyxl_export"].append(export)
        times["openpyxl_import"].append(imported)
        times["openpyxl_import_shared"].append(imported_shared)
    result = {k + "_s": median(v) for k, v in times.items()}
    result["bare_s"] = min(result["bare_constant_s"], result["bare_default_s"])
    result.update({"runs": times, "cells": cells})
    return result


# Ten registers of the settings group, as a desired state wants them of every unit.
APPLY_STATE = {"*": {"stdvnm": "Bench", "stdvlc": "Hall 9", "stuser": "tag", "stpkdr": 30, "stfodl": 5,
                     "stpsav": 1, "stmaxt": 40, "stimcm": [16.0, 16.0, 16.0], "stinnm": ["L1", "L2", "L3"],
                     "stolnm": {"1": "Web"}}}


def plan_runs(paths, workdir, name, rounds, contenders):
    """Each contender (label -> kvst-cli arguments) run in turn on one site: wall times, exchanges."""
    sim = Sim(paths["sim"], site_scenario("127.0.85.1", 100, 20), workdir, name)
    walls = {label: [] for label in contenders}
    try:
        for _ in range(rounds):
            for label, args in contenders.items():
                wall, _, out, _, _ = run_cli(paths["cli"], workdir, args)
                doc = json.loads(out)
                units = len((doc.get("plan") or {}).get("units", {})) if label == "apply" else \
                    len(doc.get("data") or {})
                if units != 2000:
                    raise RuntimeError("kvst-cli %s covered %d of 2000 units: %s" % (label, units, out[:400]))
                walls[label].append(wall)
    finally:
        ipapi, _ = sim.stop()
    return walls, ipapi / (rounds * len(contenders))


def apply_plan(paths, workdir, rounds):
    targets = os.path.join(workdir, "apply-targets.json")
    with open(targets, "w") as f:
        json.dump(targets_for("127.0.85.1", 100), f)
    state = os.path.join(workdir, "apply-state.json")
    with open(state, "w") as f:
        json.dump(APPLY_STATE, f)
    read = ["-t", targets, "-r", ",".join(APPLY_STATE["*"]), "-s"]
    plan = ["-t", targets, "--apply", state, "-s"]
    walls, _ = plan_runs(paths, workdir, "apply", rounds, {"read": read, "apply": plan})
    _, read_exchanges = plan_runs(paths, workdir, "apply-read", 1, {"read": read})
    _, plan_exchanges = plan_runs(paths, workdir, "apply-plan", 1, {"apply": plan})
    return {"read_s": median(walls["read"]), "plan_s": median(walls["apply"]), "runs_read": walls["read"],
            "runs_plan": walls["apply"], "read_exchanges": read_exchanges, "plan_exchanges": plan_exchanges}


def empty(paths, workdir, rounds):
    targets = os.path.join(workdir, "empty-targets.json")
    with open(targets, "w") as f:
        f.write("{}")
    return median([run_cli(paths["cli"], workdir, ["-t", targets, "-r", "idfwvs", "-s"])[0]
                   for _ in range(max(rounds, 5))])


def table(figures):
    rows = []

    def add(name, ours, other, ratio, goal):
        rows.append((name, ours, other, ratio, goal))

    for s in figures.get("site", []):
        lb = s["lower_bound_s"]
        huge = s["masters"] * s["units"] >= 10000
        add("identify + read %s, early end on" % s["layout"], "%.2f s" % s["early_end_on_s"],
            "%.2f s bound" % lb, "%.2fx" % (s["early_end_on_s"] / lb), "<= 1.25x" if huge else "<= 1.1x")
        add("  of it the bulk read, against its share of the bound", "%.2f s" % s["read_s"],
            "%.2f s" % s["read_bound_s"], "%.2fx" % (s["read_s"] / s["read_bound_s"]), "<= 1.05x")
        add("  of it the document written and the exit", "%.2f s" % s["output_s"], "", "", "")
        add("  of it the identification (until \"Found N devices\")", "%.2f s" % s["identify_s"],
            "%.2f s" % (lb - s["read_bound_s"]), "%.2fx" % (s["identify_s"] / (lb - s["read_bound_s"])), "")
        if s["runs_off"]:
            add("identify + read %s, early end off" % s["layout"], "%.2f s" % s["early_end_off_s"],
                "%.2f s bound" % lb, "%.2fx" % (s["early_end_off_s"] / lb), "")
        add("  exchanges per master (%s), early end on" % s["layout"], "%.0f" % s["exchanges_per_master"],
            "%d masters" % s["masters"], "", "")
        if s["masters"] * s["units"] >= 2000:
            add("  kvst-cli peak RSS, %s" % s["layout"], "%.1f MiB" % s["peak_rss_mib"], "", "",
                "< 300 MB" if huge else "< 100 MB")
            add("  kvst-cli peak open files / threads, %s" % s["layout"], "%d / %d" % (s["peak_open_files"],
                s["peak_threads"]), "limit %d" % OPEN_FILE_LIMIT, "", "within the limit")
    if "scan" in figures:
        sc = figures["scan"]
        add("/24 scan, 20 masters, vs nmap -sT", "%.3f s" % sc["kvst_s"], "%.3f s nmap" % sc["nmap_s"],
            "%.2fx" % (sc["kvst_s"] / sc["nmap_s"]), "<= 2x")
    if "workbook" in figures:
        w = figures["workbook"]
        add("workbook import vs openpyxl, as exported", "%.0f ms" % (w["import_s"] * 1e3),
            "%.0f ms openpyxl" % (w["openpyxl_import_s"] * 1e3),
            "%.1fx faster" % (w["openpyxl_import_s"] / w["import_s"]), ">= 10x faster")
        add("workbook import vs openpyxl, shared strings", "%.0f ms" % (w["import_shared_s"] * 1e3),
            "%.0f ms openpyxl" % (w["openpyxl_import_shared_s"] * 1e3),
            "%.1fx faster" % (w["openpyxl_import_shared_s"] / w["import_shared_s"]), ">= 10x faster")
        add("workbook export vs openpyxl", "%.0f ms" % (w["export_s"] * 1e3),
            "%.0f ms openpyxl" % (w["openpyxl_export_s"] * 1e3),
            "%.1fx faster" % (w["openpyxl_export_s"] / w["export_s"]), "")
        add("workbook export vs bare libxlsxwriter", "%.0f ms" % (w["export_s"] * 1e3),
            "%.0f ms bare" % (w["bare_s"] * 1e3), "%.2fx" % (w["export_s"] / w["bare_s"]), "<= 1.5x")
        add("  bare libxlsxwriter, constant memory / default", "%.0f ms" % (w["bare_constant_s"] * 1e3),
            "%.0f ms" % (w["bare_default_s"] * 1e3), "", "")
    if "apply" in figures:
        ap = figures["apply"]
        add("--apply plan vs -r, 2000 units x 10 registers", "%.2f s" % ap["plan_s"], "%.2f s -r" % ap["read_s"],
            "%.2fx" % (ap["plan_s"] / ap["read_s"]), "<= 1.1x")
        add("  IPAPI exchanges, plan / -r", "%.0f" % ap["plan_exchanges"], "%.0f" % ap["read_exchanges"],
            "%.2fx" % (ap["plan_exchanges"] / ap["read_exchanges"]), "1.00x")
    if "window" in figures:
        for row in window_bench.rows(figures["window"], median):
            add(*row)
    if "empty" in figures:
        add("kvst-cli, empty targets file", "%.1f ms" % (figures["empty"] * 1e3), "", "", "< 50 ms")
    head = ("figure", "kvst", "against", "ratio", "goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    line = lambda r: "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip()
    return "\n".join([line(head), line(tuple("-" * w for w in widths))] + [line(r) for r in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("KVST_BENCH_ROUNDS", "3")))
    parser.add_argument("--only", nargs="*", default=["site", "scan", "workbook", "apply", "empty", "window"])
    parser.add_argument("--no-off", action="store_true", help="leave out the runs with the early end off")
    a = parser.parse_args()
    a.build = os.path.abspath(a.build)
    paths = {"cli": os.path.join(a.build, "cli", "kvst-cli"), "sim": os.path.join(a.build, "sim", "kvst-sim"),
             "bench": os.path.join(a.build, "bench", "kvst-bench"), "nmap": shutil.which("nmap") or "nmap",
             "build": a.build}
    figures = {}
    with tempfile.TemporaryDirectory(prefix="kvst-compare-") as workdir:
        if "empty" in a.only:
            figures["empty"] = empty(paths, workdir, a.rounds)
        if "site" in a.only:
            figures["site"] = site(paths, workdir, a.rounds, SITE_LAYOUTS, not a.no_off)
        if "scan" in a.only:
            figures["scan"] = scan(paths, workdir, max(a.rounds, 5))
        if "workbook" in a.only:
            figures["workbook"] = workbook(paths, workdir, a.rounds)
        if "apply" in a.only:
            figures["apply"] = apply_plan(paths, workdir, a.rounds)
        if "window" in a.only:
            figures["window"] = window_bench.run(sys.modules[__name__], paths, workdir, a.rounds)
    text = table(figures)
    load = os.getloadavg()
    text += "\n\n(%d rounds, medians; load average %.1f %.1f %.1f at the end)" % ((a.rounds,) + load)
    print(text)
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "compare.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(a.out, "compare.json"), "w") as f:
        json.dump(figures, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
