#!/usr/bin/env bash
# Checks an installed KVST tree: check_installed.sh PREFIX ADDRESS [VERSION]
#
# PREFIX is the installation's /usr (a staging root's usr/, an unpacked package's usr/); ADDRESS a
# free loopback address for a simulated master (127.0.x.y). Checks that every file is in its
# place, that the desktop entry and the AppStream metadata validate, that every man page renders
# without a complaint of groff, that the bash completion completes options and their words, and
# that the installed programs run from there: --version (VERSION, when given, is the version they
# must print), --help, a read of a kvst-sim site, a firmware plan that needs the packaged images,
# kvst-exporter serving that site's measurements (and its systemd unit and man page in place),
# and the desktop application refusing to start without one of its data files. The programs run
# in an empty working folder with a HOME of their own, and must leave both without a settings
# file. Prints what it checks on standard error; exits 1 at the first fault, naming it.
set -euo pipefail
prefix="$(cd "$1" && pwd)"
address="$2"
version="${3:-}"

fail() {
  echo "check_installed: FAILED: $*" >&2
  exit 1
}
step() { echo "check_installed: $*" >&2; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kvst-check.XXXXXX")"
sim_pid=""
exporter_pid=""
cleanup() {
  local pid
  for pid in $exporter_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

app_id=com.varmolen.KVST
has_app=""
if [ -e "$prefix/bin/kvst" ]; then has_app=1; fi
programs=(kvst-cli kvst-sim kvst-exporter ${has_app:+kvst})

# --- every file in its place -------------------------------------------------------------------
step "layout under $prefix"
expect=(bin/kvst-cli bin/kvst-sim
  share/bash-completion/completions/kvst-cli
  share/doc/kvst/examples/site.json share/doc/kvst/examples/targets.json)
if [ -n "$has_app" ]; then
  expect+=(bin/kvst
    "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml"
    "share/icons/hicolor/scalable/apps/$app_id.svg" "share/icons/hicolor/256x256/apps/$app_id.png"
    share/kvst/meta.txt share/kvst/branding/brand_info.json share/kvst/branding/logo.png)
  for form in Main NetworkScan SelectRegisters Write WriteResult UnitRenumbering FirmwareUpdate Settings ReloadOptions; do
    expect+=("share/kvst/qt/$form.ui")
  done
  for image in status_green status_red status_orange status_no_ipapi status_no_webapi; do
    expect+=("share/kvst/images/$image.png")
  done
  for kind in zpdu mpdu mpdu_g3 mtrb mtrbe mtra gateway; do
    expect+=("share/kvst/images/$kind.png" "share/kvst/images/${kind}_multiple.png")
  done
fi
for f in "${expect[@]}"; do
  [ -f "$prefix/$f" ] || fail "$prefix/$f is missing"
done
# A man page is PROGRAM.1, or PROGRAM.1.gz in a package (dh_compress).
man_page() {
  local page="$prefix/share/man/man1/$1.1"
  if [ -f "$page.gz" ]; then page="$page.gz"; fi
  echo "$page"
}
for program in "${programs[@]}"; do
  [ -f "$(man_page "$program")" ] || fail "$(man_page "$program") is missing (nor is there a .gz)"
done
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is not executable"
done
compgen -G "$prefix/share/kvst/firmware/KVFW-*.bin" >/dev/null || fail "no firmware image in $prefix/share/kvst/firmware"
# Nothing outside the FHS places: no data beside the programs, nothing but usr/ at the top.
stray="$(find "$prefix/bin" -mindepth 1 ! -name kvst ! -name kvst-cli ! -name kvst-sim ! -name kvst-exporter -print -quit)"
[ -z "$stray" ] || fail "$stray does not belong in bin/"
# lib/ holds only the systemd unit (under the prefix in a plain install, /lib in the package).
stray="$(find "$prefix" -mindepth 1 -maxdepth 1 ! -name bin ! -name share ! -name lib -print -quit)"
[ -z "$stray" ] || fail "$stray is outside bin/, share/ and lib/"
if [ -d "$prefix/lib" ]; then
  stray="$(find "$prefix/lib" -type f ! -path "$prefix/lib/systemd/system/kvst-exporter.service" -print -quit)"
  [ -z "$stray" ] || fail "$stray does not belong in lib/"
fi

# --- desktop entry, metadata, man pages -------------------------------------------------------
if [ -n "$has_app" ]; then
  step "desktop-file-validate and appstreamcli validate"
  desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "the desktop entry does not validate"
  appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >"$scratch/appstream.txt" 2>&1 ||
    { cat "$scratch/appstream.txt" >&2; fail "the AppStream metadata does not validate"; }
fi
step "man pages"
for page in "$prefix"/share/man/man1/*.1*; do
  # man -l renders the page as a reader sees it; --warnings makes groff name every mistake.
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$scratch/page.txt" 2>"$scratch/groff.txt"; then
    fail "man -l $page failed: $(cat "$scratch/groff.txt")"
  fi
  [ ! -s "$scratch/groff.txt" ] || fail "groff complains about $page: $(cat "$scratch/groff.txt")"
  for section in NAME SYNOPSIS DESCRIPTION; do
    grep -q "^$section" "$scratch/page.txt" || fail "$page has no $section section"
  done
done
grep -q '^FILES' <(man -l "$(man_page kvst-cli)" 2>/dev/null) || fail "kvst-cli(1) has no FILES section"

step "kvst-exporter's systemd unit and man page"
# In a plain install the unit is under the prefix (usr/lib/systemd/system); the package puts it
# in /lib/systemd/system, beside usr/.
unit="$prefix/lib/systemd/system/kvst-exporter.service"
if [ ! -f "$unit" ]; then unit="$(dirname "$prefix")/lib/systemd/system/kvst-exporter.service"; fi
[ -f "$unit" ] || fail "kvst-exporter.service is in neither $prefix/lib/systemd/system nor $(dirname "$unit")"
grep -qx 'DynamicUser=yes' "$unit" || fail "$unit does not run the exporter as a user of its own (DynamicUser=yes)"
if grep -qE '^User=(root|0)?$' "$unit"; then fail "$unit runs the exporter as root"; fi
grep -qE '^ExecStart=/usr/bin/kvst-exporter ' "$unit" || fail "$unit does not start /usr/bin/kvst-exporter"
grep -q '/etc/kvst/exporter-targets.json' "$unit" || fail "$unit does not read /etc/kvst/exporter-targets.json"
# Every option of --help is described in the hand-written man page.
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$(man_page kvst-exporter)" 2>/dev/null >"$scratch/exporter-page.txt"
for option in $("$prefix/bin/kvst-exporter" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
  grep -qF -- "$option" "$scratch/exporter-page.txt" || fail "kvst-exporter(1) does not describe $option, which --help lists"
done
grep -q '^FILES' "$scratch/exporter-page.txt" || fail "kvst-exporter(1) has no FILES section"

# --- bash completion --------------------------------------------------------------------------
step "bash completion"
mkdir -p "$scratch/files/sub"
touch "$scratch/files/site.json" "$scratch/files/notes.txt" "$scratch/files/book.xlsx"
# complete WORD...: what the completion offers for the last word of "kvst-cli WORD...", one per line.
cat >"$scratch/complete.sh" <<'EOS'
source "$1"
shift
# The function bash would call: the one that complete -p names for kvst-cli.
registered="$(complete -p kvst-cli)" || { echo "no completion registered for kvst-cli" >&2; exit 1; }
function="$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registered")"
[ -n "$function" ] || { echo "the completion of kvst-cli names no function: $registered" >&2; exit 1; }
# Without -o nospace bash ends a completed option with a blank: --loc<Tab> gives "--locate ".
[[ "$registered" != *nospace* ]] || { echo "the completion of kvst-cli adds no blank after a word: $registered" >&2; exit 1; }
COMP_WORDS=(kvst-cli "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function" kvst-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}" | sort
EOS
completion="$prefix/share/bash-completion/completions/kvst-cli"
offer() { (cd "$scratch/files" && bash "$scratch/complete.sh" "$completion" "$@"); }
check_completion() {
  local want="$1"
  shift
  local got
  got="$(offer "$@" | paste -sd' ')"
  [ "$got" = "$want" ] || fail "completion of 'kvst-cli $*' gave '$got', not '$want'"
}
check_completion "--locate" --loc
check_completion "off on" --locate ""
check_completion "latest" --firmware la
check_completion "json" --progress j
check_completion "site.json sub" -t ""
check_completion "book.xlsx sub" -r idfwvs --xlsx ""
check_completion "book.xlsx site.json sub" -t site.json --apply ""
check_completion "-s" -s
# Every option of --help is offered after "--".
offered="$(offer --)"
for option in $("$prefix/bin/kvst-cli" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
  grep -qx -- "$option" <<<"$offered" || fail "the completion does not offer $option, which --help lists"
done

# --- the programs, run from the installed tree ------------------------------------------------
run_dir="$scratch/run"
home="$scratch/home"
mkdir -p "$run_dir" "$home"
in_run() { (cd "$run_dir" && exec env -u XDG_CONFIG_HOME -u KVST_DATA_DIR HOME="$home" "$@"); }

step "--version and --help"
for program in "${programs[@]}"; do
  line="$(in_run "$prefix/bin/$program" --version)" || fail "$program --version failed"
  [[ "$line" == "$program "[0-9]* ]] || fail "$program --version printed '$line'"
  if [ -n "$version" ]; then
    [[ "$line" == "$program $version" || "$line" == "$program $version "* ]] ||
      fail "$program --version printed '$line', not version $version"
  fi
  in_run "$prefix/bin/$program" --help >"$scratch/help.txt" || fail "$program --help failed"
  grep -q "^Usage: $program" "$scratch/help.txt" || fail "$program --help has no usage line"
done

step "a read of a simulated site on $address"
key=4711471147114711
cat >"$scratch/site.json" <<EOS
{"masters": [{"name": "install-check", "address": "$address", "key": "$key",
  "units": [{"kind": "mpdu", "address": 1, "hardware_id": "7-7-1", "firmware": 262,
             "registers": {"stdvnm": "Installed master"}},
            {"kind": "mpdu", "address": 2, "hardware_id": "7-7-2", "firmware": 262}]}]}
EOS
cat >"$scratch/targets.json" <<EOS
{"$address": {"ipapi_key": "$key", "dontUse": ["WEBAPI"]}}
EOS
"$prefix/bin/kvst-sim" --scenario "$scratch/site.json" 2>"$scratch/sim.log" &
sim_pid=$!
for _ in $(seq 1 600); do
  if grep -q "master install-check at" "$scratch/sim.log"; then break; fi
  kill -0 "$sim_pid" 2>/dev/null || fail "kvst-sim ended: $(cat "$scratch/sim.log")"
  sleep 0.1
done
grep -q "master install-check at" "$scratch/sim.log" || fail "kvst-sim did not start within 60 s"

in_run "$prefix/bin/kvst-cli" -t "$scratch/targets.json" -r idfwvs,stdvnm -s >"$scratch/read.json" ||
  fail "kvst-cli read failed: $(cat "$scratch/read.json")"
grep -q '"status": "ok"' "$scratch/read.json" || fail "the read did not succeed: $(cat "$scratch/read.json")"
grep -q "\"$address#2\"" "$scratch/read.json" || fail "the read lacks unit 2: $(cat "$scratch/read.json")"
grep -q '"Installed master"' "$scratch/read.json" || fail "the read lacks the master's name: $(cat "$scratch/read.json")"

step "a firmware plan from the packaged images"
in_run "$prefix/bin/kvst-cli" -t "$scratch/targets.json" --firmware latest -s >"$scratch/plan.json" ||
  fail "kvst-cli --firmware latest failed: $(cat "$scratch/plan.json")"
grep -q '"status": "plan"' "$scratch/plan.json" || fail "no plan: $(cat "$scratch/plan.json")"
grep -q '"target": 270' "$scratch/plan.json" || fail "the plan does not update to the packaged 270: $(cat "$scratch/plan.json")"

step "kvst-exporter serving the simulated site"
listen="$address:9784"
# One subshell that becomes the exporter (exec), so that $! is the exporter's PID.
(cd "$run_dir" && exec env -u XDG_CONFIG_HOME -u KVST_DATA_DIR HOME="$home" "$prefix/bin/kvst-exporter" \
  -t "$scratch/targets.json" --listen "$listen" --interval 0.5) 2>"$scratch/exporter.log" &
exporter_pid=$!
# GET /metrics over bash's own TCP: nothing beyond the shell is needed.
scrape() { (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null; }
for _ in $(seq 1 600); do
  scrape >"$scratch/metrics.txt" || true
  if [ "$(grep -c '^kvst_up{.*} 1$' "$scratch/metrics.txt")" -eq 2 ]; then break; fi
  kill -0 "$exporter_pid" 2>/dev/null || fail "kvst-exporter ended: $(cat "$scratch/exporter.log")"
  sleep 0.1
done
[ "$(grep -c '^kvst_up{.*} 1$' "$scratch/metrics.txt")" -eq 2 ] ||
  fail "kvst-exporter did not report both units up within 60 s: $(cat "$scratch/metrics.txt" "$scratch/exporter.log")"
grep -q "^kvst_input_voltage_volts{.*uid=\"$address#1\"" "$scratch/metrics.txt" ||
  fail "kvst-exporter serves no input voltage of unit 1: $(cat "$scratch/metrics.txt")"
kill "$exporter_pid"
status=0
wait "$exporter_pid" || status=$?
exporter_pid=""
[ "$status" -eq 0 ] || fail "kvst-exporter did not stop cleanly on SIGTERM (status $status): $(cat "$scratch/exporter.log")"

# The library's settings: the defaults, with no file written anywhere.
[ -z "$(ls -A "$run_dir")" ] || fail "kvst-cli or kvst-exporter left $(ls -A "$run_dir") in its working folder"
[ ! -e "$home/.config/kvst" ] || fail "kvst-cli created $home/.config/kvst without being asked"

if [ -n "$has_app" ]; then
  step "kvst without one of its forms"
  # A copy of the installed tree without one form: the program finds its data from its own place.
  copy="$scratch/copy"
  mkdir -p "$copy"
  cp -a "$prefix/bin" "$prefix/share" "$copy/"
  rm "$copy/share/kvst/qt/Write.ui"
  status=0
  (cd "$run_dir" && env -u KVST_DATA_DIR HOME="$home" XDG_DATA_HOME="$home/data" QT_QPA_PLATFORM=offscreen \
    "$copy/bin/kvst" >"$scratch/app.out" 2>"$scratch/app.err") || status=$?
  [ "$status" -ne 0 ] || fail "kvst started without qt/Write.ui"
  grep -q "qt/Write.ui" "$scratch/app.err" || fail "kvst did not name the missing file: $(cat "$scratch/app.err")"
  grep -qF "$copy/share/kvst" "$scratch/app.err" || fail "kvst did not say where it looked: $(cat "$scratch/app.err")"
fi
step "passed"
