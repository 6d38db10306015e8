"""The main window's figures beside kvst-cli's, measured in one run (the "window" part of compare.py).

For each site size (10, 50 and 100 masters x 20 units: 200, 1000 and 2000 units, kvst-sim with
10 ms before every answer, IPAPI only) kvst-window-bench opens the real main window under Xvfb
and loads the site several times in one session, as a scan hands it on; in the same round kvst-cli
identifies the site and reads the list's columns (idfwvs, idsnbr). At 2000 units a fresh simulator
counts the requests of one window load and of one kvst-cli run. Addresses: 127.0.90.x (200),
127.0.91.x (1000), 127.0.92.x (2000), 127.0.93.x and 127.0.94.x (the request counts).
"""

import json
import os
import shutil
import subprocess
import tempfile

LIST_COLUMNS = "idfwvs,idsnbr"
SCALES = [("127.0.90.10", 10, 20), ("127.0.91.10", 50, 20), ("127.0.92.10", 100, 20)]
COUNT_ADDRESSES = ("127.0.93.10", "127.0.94.10")
LOADS = 4


def window_run(paths, workdir, first, masters, units, loads, loads_only=False):
    """One kvst-window-bench process under Xvfb, in a home of its own: its JSON."""
    out = os.path.join(workdir, "window-%s.json" % first)
    home = tempfile.mkdtemp(prefix="home-", dir=workdir)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), QT_QPA_PLATFORM="xcb", KVST_UNATTENDED="1")
    args = [paths["window"], "--first", first, "--masters", str(masters), "--units", str(units),
            "--loads", str(loads), "--out", out] + (["--loads-only"] if loads_only else [])
    log = os.path.join(workdir, "window-%s.log" % first)
    with open(log, "w") as f:
        status = subprocess.run([paths["xvfb-run"], "-a", "-s", "-screen 0 1280x1024x24"] + args, env=env,
                                stdout=f, stderr=subprocess.STDOUT).returncode
    if status != 0 or not os.path.exists(out):
        with open(log, errors="replace") as f:
            raise RuntimeError("kvst-window-bench failed (%d): %s" % (status, f.read()[-3000:]))
    with open(out) as f:
        result = json.load(f)
    for load in result["loads"]:
        if load["rows"] != masters * units:
            raise RuntimeError("the window listed %d of %d units" % (load["rows"], masters * units))
    return result


def cli_run(compare, paths, workdir, targets, units):
    wall, _, out = compare.run_cli(paths["cli"], workdir, ["-t", targets, "-r", LIST_COLUMNS, "-s"])[:3]
    compare.count_ok(out, units)
    return wall


def targets_file(compare, workdir, first, masters):
    path = os.path.join(workdir, "window-targets-%s.json" % first)
    with open(path, "w") as f:
        json.dump(compare.targets_for(first, masters), f)
    return path


def scale(compare, paths, workdir, rounds, first, masters, units):
    sim = compare.Sim(paths["sim"], compare.site_scenario(first, masters, units), workdir, "window-" + first)
    targets = targets_file(compare, workdir, first, masters)
    windows, cli = [], []
    try:
        for _ in range(rounds):
            windows.append(window_run(paths, workdir, first, masters, units, LOADS))
            cli.append(cli_run(compare, paths, workdir, targets, masters * units))
    finally:
        sim.stop()
    return {"units": masters * units, "masters": masters, "windows": windows, "cli_s": compare.median(cli),
            "cli_runs_s": cli}


def requests(compare, paths, workdir, masters, units):
    """IPAPI messages one window load and one kvst-cli run of the same site cost."""
    counts = {}
    for who, first in zip(("window", "cli"), COUNT_ADDRESSES):
        sim = compare.Sim(paths["sim"], compare.site_scenario(first, masters, units), workdir, "count-" + who)
        try:
            if who == "window":
                window_run(paths, workdir, first, masters, units, 1, loads_only=True)
            else:
                cli_run(compare, paths, workdir, targets_file(compare, workdir, first, masters), masters * units)
        finally:
            counts[who], _ = sim.stop()
    return counts


def run(compare, paths, workdir, rounds):
    paths = dict(paths, window=os.path.join(paths["build"], "bench", "window", "kvst-window-bench"),
                 **{"xvfb-run": shutil.which("xvfb-run") or "xvfb-run"})
    scales = [scale(compare, paths, workdir, rounds, *layout) for layout in SCALES]
    _, masters, units = SCALES[-1]
    return {"scales": scales, "requests": requests(compare, paths, workdir, masters, units)}


def _values(scale_figures, key):
    return [load[key] for w in scale_figures["windows"] for load in w["loads"] if load.get(key) is not None]


def rows(figures, median):
    """The table rows (figure, kvst, against, ratio, goal) of the window's figures."""
    out = []
    by_units = {s["units"]: s for s in figures["scales"]}
    for s in figures["scales"]:
        out.append(("window, %d units: library's end -> list filled" % s["units"],
                    "%.0f ms" % median(_values(s, "library_end_to_filled_ms")), "", "", "< 200 ms"))
    for s in figures["scales"]:
        stalls = [(ms, phase) for w in s["windows"] for load in w["loads"]
                  for phase, ms in load["longest_stall_ms"].items()]
        worst, phase = max(stalls)
        out.append(("window, %d units: longest GUI-thread step, scan and load" % s["units"],
                    "%.0f ms (%s)" % (worst, phase), "", "", "<= 100 ms"))
    big = by_units[max(by_units)]
    fills = [w["fill"] for w in big["windows"]]
    ours = median([f["fill_paint_ms"] for f in fills])
    floor = median([f["plain_fill_paint_ms"] for f in fills])
    out.append(("window, %d units: list fill + paint on the GUI thread" % big["units"], "%.1f ms" % ours,
                "%.1f ms plain QTableWidget" % floor, "%.2fx" % (ours / floor), "<= 3x"))
    per_load = [[load["longest_stall_ms"].get("list", 0) for load in w["loads"]] for w in big["windows"]]
    columns = list(zip(*per_load))
    out.append(("window, %d units: list step over %d loads in one session" % (big["units"], len(columns)),
                " / ".join("%.0f" % median(list(c)) for c in columns) + " ms", "", "", "the same every load"))
    rss = list(zip(*[[load["rss_mib"] for load in w["loads"]] for w in big["windows"]]))
    out.append(("  resident set after each load", " / ".join("%.0f" % median(list(c)) for c in rss) + " MiB",
                "", "", "the same every load"))
    select = median([f["select_all_ms"] for f in fills])
    plain_select = median([f["plain_select_all_ms"] for f in fills])
    out.append(("window, %d rows: Ctrl+A" % big["units"], "%.1f ms" % select,
                "%.1f ms plain QTableWidget" % plain_select, "", "<= 10 ms"))
    out.append(("window, %d rows: \"Read...\" opened, all selected" % big["units"],
                "%.1f ms" % median([f["read_all_selected_ms"] for f in fills]),
                "%.1f ms with one row" % median([f["read_one_selected_ms"] for f in fills]), "", "<= 20 ms"))
    painted = median(_values(big, "scan_to_painted_ms")) / 1000.0
    out.append(("window, %d units: scan to list painted vs kvst-cli identify + read" % big["units"],
                "%.2f s" % painted, "%.2f s kvst-cli" % big["cli_s"], "%.2fx" % (painted / big["cli_s"]),
                "<= 1.2x"))
    req = figures["requests"]
    out.append(("window, %d units: requests per load vs kvst-cli" % big["units"], "%d" % req["window"],
                "%d kvst-cli" % req["cli"], "%.2fx" % (req["window"] / req["cli"]), "the same"))
    graph_scale = by_units.get(1000, big)
    graphs = [w["graph"] for w in graph_scale["windows"]]
    out.append(("window, %d units: ring graph repaint, compact mode on" % graph_scale["units"],
                "%.1f ms" % median([g["repaint_ms"] for g in graphs]), "", "", "< 16 ms"))
    out.append(("window, %d units: ring graph repaint, compact mode off" % graph_scale["units"],
                "%.1f ms" % median([g["repaint_compact_off_ms"] for g in graphs]), "", "", "< 16 ms"))
    out.append(("window, %d units: peak RSS" % big["units"],
                "%.0f MiB" % max(w["peak_rss_mib"] for w in big["windows"]), "", "", "< 300 MB"))
    return out
