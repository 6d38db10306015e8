#!/usr/bin/env bash
# The resident memory of the kvst-exporter program over many polls, measured as a process of its
# own (the in-process poll benchmark also counts the simulator it runs beside):
#
#   bench/exporter_rss.sh BUILD_DIR MASTERS UNITS_PER_MASTER POLLS INTERVAL
#
# Starts kvst-sim with MASTERS masters of UNITS_PER_MASTER mPDUs each on 127.0.73.1 onwards and
# kvst-exporter on them (--interval INTERVAL, listening on 127.0.73.250:9784), then reads the
# exporter's VmRSS from /proc after its first poll and every tenth of the run until POLLS polls
# are done (kvst_exporter_polls_total), and prints one line per sample: polls, RSS in MiB, the
# last poll's duration. Binds port 7783 on its addresses: run it in a network namespace of its
# own (unshare -n, lo up) on a shared machine. Stops its two processes by PID.
set -euo pipefail
build="$(cd "$1" && pwd)"
masters="$2"
units="$3"
polls="$4"
interval="$5"
key=7373737373737373
listen=127.0.73.250:9784

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvst-exporter-rss.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

{
  printf '{"masters": ['
  targets='{'
  for m in $(seq 1 "$masters"); do
    [ "$m" -eq 1 ] || { printf ','; targets+=','; }
    printf '{"name": "m%d", "address": "127.0.73.%d", "key": "%s", "units": [{"kind": "mpdu", "address": 1, "hardware_id": "73-%d-1", "count": %d}]}' \
      "$m" "$m" "$key" "$m" "$units"
    targets+="\"127.0.73.$m\": {\"ipapi_key\": \"$key\", \"dontUse\": [\"WEBAPI\"]}"
  done
  printf ']}\n'
  echo "$targets}" >"$scratch/targets.json"
} >"$scratch/site.json"

"$build/sim/kvst-sim" --scenario "$scratch/site.json" 2>"$scratch/sim.log" &
pids+=($!)
for _ in $(seq 1 600); do
  [ "$(grep -c "master m[0-9]* at" "$scratch/sim.log")" -ge "$masters" ] && break
  sleep 0.1
done
"$build/exporter/kvst-exporter" -t "$scratch/targets.json" --listen "$listen" --interval "$interval" ${KVST_EXPORTER_ARGS:-} \
  2>"$scratch/exporter.log" &
exporter=$!
pids+=("$exporter")

scrape() { (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null; }
figure() { sed -n "s/^$1 \\([0-9.e+-]*\\)\$/\\1/p" "$scratch/metrics.txt" | head -n 1; }
rss() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$exporter/status"; }

echo "polls rss_MiB poll_seconds (units: $((masters * units)), interval ${interval} s)"
next=1
step=$(((polls + 9) / 10))
while :; do
  kill -0 "$exporter" 2>/dev/null || { cat "$scratch/exporter.log" >&2; exit 1; }
  scrape >"$scratch/metrics.txt" || true
  done_polls="$(figure kvst_exporter_polls_total)"
  done_polls="${done_polls%.*}"
  if [ -n "$done_polls" ] && [ "$done_polls" -ge "$next" ]; then
    echo "$done_polls $(rss) $(figure kvst_exporter_poll_duration_seconds)"
    [ "$done_polls" -lt "$polls" ] || break
    next=$((next == 1 ? step : next + step))
  fi
  sleep "$interval"
done
echo "peak $(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$exporter/status") MiB (VmHWM)"
