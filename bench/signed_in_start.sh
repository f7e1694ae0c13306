#!/usr/bin/env bash
# A signed-in start of the program over an account of 10,000 chats and 1,000,000 messages,
# beside its raw baseline in the same run. Alice of a fresh local backend signs in once
# through the program's own form (scripts/run-two-accounts, optimized build); her database
# is then filled (bench_signed_in_start_bench fill) and the program started again RUNS times
# (default 3), each time up to its first frame, the swap its log line "CHAT LIST: first frame
# drawn with N rows, swapped at TIME" names: the time from the launch to that swap, and the
# program's peak memory then and 5 s later. Each start alternates with the baseline: the raw
# SQLite reads the first frame needs (a fresh process: open, chat list, users) and a bare Qt
# Quick window with a list of 10,000 plain rows up to its first frame's swap (the window's own
# start, and its peak memory: what the program uses above it is its own). Prints each run and
# the medians.
#   bench/signed_in_start.sh [RUNS]
# VELM_BUILD_DIR: the optimized bench build (default build-release/, configured here as Release
# when it is new, else built as it is configured);
# VELM_PROGRAM_BUILD: where the program and the devserver come from (default the same; the
# sanitizer build/ gives upper figures). VELM_RUNS_DISPLAY: the display (default 130).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${VELM_BUILD_DIR:-build-release}")
program_build=$(realpath -m "${VELM_PROGRAM_BUILD:-$build}")
runs_count=${1:-3}
export VELM_BUILD_DIR=$program_build
export VELM_RUNS_DIR=$build/runs-start
export VELM_RUNS_BACKEND=$build/devbackend-start
export VELM_RUNS_DISPLAY=${VELM_RUNS_DISPLAY:-130}
export VELM_PROGRAM=$program_build/velm_rodavuz
tool=$build/bench_signed_in_start_bench
runs=scripts/run-two-accounts

if [ "$program_build" = "$build" ]; then
  # A build folder already configured keeps its build type: RelWithDebInfo turned to Release
  # would rebuild every unit.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELM_SANITIZE=OFF -DVELM_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j "${VELM_JOBS:-2}" --target velm_rodavuz velm_devserver bench_signed_in_start_bench >/dev/null
else
  cmake --build "$build" -j "${VELM_JOBS:-2}" --target bench_signed_in_start_bench >/dev/null
  cmake --build "$program_build" -j "${VELM_JOBS:-2}" --target velm_rodavuz velm_devserver >/dev/null
fi

home=$VELM_RUNS_DIR/alice
folder="$home/data/velm/velm chat"
bus_pid=
trap '[ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true; "$root/$runs" stop >/dev/null 2>&1 || true; "$root/scripts/devbackend" stop --dir "$VELM_RUNS_BACKEND" >/dev/null 2>&1 || true' EXIT
# A fresh home: a session stored by an earlier run would sign in an account of another backend.
"$root/scripts/devbackend" stop --dir "$VELM_RUNS_BACKEND" >/dev/null 2>&1 || true
rm -rf "$VELM_RUNS_DIR"
"$runs" setup >/dev/null
"$runs" start alice
"$runs" signin alice
# A new account sets up this device's encryption first ("SET UP ENCRYPTION", then "CONTINUE").
"$runs" click alice 640 751
sleep 8
"$runs" click alice 640 751
alice=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["alice"]["id"])' "$VELM_RUNS_DIR/accounts.json")
db="$folder/velm_chat_$alice.db"
# Signed in once the list of the empty account is drawn.
for _ in $(seq 1 600); do
  grep -qs "CHAT LIST: first frame drawn" "$folder"/velm_app_logs.*.txt && [ -f "$db" ] && break
  sleep 0.5
done
"$runs" quit alice
sleep 2
[ -f "$db" ] || { echo "no database of alice at $db" >&2; exit 1; }
"$tool" fill "$db" "$alice"
display=:$VELM_RUNS_DISPLAY
export DISPLAY=$display
# A desktop's session bus runs before the program does: started once here, so its own start
# is not counted in the program's.
{ read -r bus_address && read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null) ||
  { echo "no session bus: dbus-daemon did not start" >&2; exit 1; }

# The program as a desktop session starts it, its session bus already running, timed from
# the launch to its line; the peaks are followed by bench/first_frame_peak.py.
program_start() {
  local log="$home/start.log" t0 pid out
  rm -f "$folder"/velm_app_logs.*.txt
  t0=$(date +%s.%N)
  PATH=$home/bin:$PATH HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_RUNTIME_DIR=$home/run VELM_SECURE_STORE=file VELM_ENV_FILE=$VELM_RUNS_BACKEND/env QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS=$bus_address ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
    setsid "$VELM_PROGRAM" >"$log" 2>&1 &
  pid=$!
  out=$(python3 "$root/bench/first_frame_peak.py" "$pid" "$t0" "$folder" || true)
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$out" ]; then echo "no first frame line; the program's log:" >&2; tail -n 20 "$log" >&2; exit 1; fi
  echo "$out"
  sleep 1
}

window_start() {
  local t0 out
  t0=$(date +%s.%N)
  out=$(QT_QPA_PLATFORM=xcb "$tool" window)
  python3 -c "import sys; a=sys.argv[1].split(); print(round(float(a[0]) - $t0, 3), a[2])" "$out"
}

printf '%-5s %10s %10s %10s %12s %10s %10s %8s %10s %s\n' run "start s" "raw s" "window s" "2×raw+win s" ratio "peak MB" "+5 s MB" "window MB" rows
results=()
for r in $(seq 1 "$runs_count"); do
  read -r raw_s raw_mb < <("$tool" raw "$db")
  read -r win_s win_mb < <(window_start)
  read -r start_s hwm later _ rows _ < <(program_start)
  bound=$(python3 -c "print(round(2 * $raw_s + $win_s, 3))")
  ratio=$(python3 -c "print(round($start_s / $bound, 2))")
  printf '%-5s %10s %10s %10s %12s %10s %10s %8s %10s %s\n' "$r" "$start_s" "$raw_s" "$win_s" "$bound" "$ratio" "$hwm" "$later" "$win_mb" "$rows"
  results+=("$start_s $raw_s $win_s $ratio $hwm $later $win_mb")
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
m = [statistics.median(c) for c in zip(*rows)]
print("median: start %.3f s, raw reads %.3f s, window %.3f s; start ÷ (2 × raw + window) %.2f (goal ≤ 1, %s); "
      "peak %.0f MB at the first frame, %.0f MB 5 s later (goal < 150 MB, %s); the bare window %.0f MB, "
      "the program %.0f MB above it"
      % (m[0], m[1], m[2], m[3], "ok" if m[3] <= 1 else "OVER", m[4], m[5], "ok" if m[4] < 150 else "OVER", m[6],
         m[4] - m[6]))'
echo "load: $(cut -d" " -f1-3 /proc/loadavg) on $(nproc) cores"
