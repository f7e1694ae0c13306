#!/usr/bin/env python3
# Follows a started program up to its log line "CHAT LIST: first frame drawn with N rows,
# swapped at TIME": the frame is drawn at TIME, its swap on the render thread; the line itself
# is written later, once the main thread turns to it (a line without TIME counts its own).
# Its peak resident memory (VmHWM) is sampled every 2 ms, so the peak at the first frame is
# the first sample at or after the frame's time: the log writer flushes in batches, and
# a peak read once the file shows the line holds up to 100 ms of the work after the frame.
# Prints "SECONDS_SINCE_LAUNCH PEAK_MB PEAK_5_S_LATER_MB with N rows"; exits 1 when the
# program ends or 300 s pass without the line.
#   first_frame_peak.py PID LAUNCH_EPOCH_SECONDS LOG_FOLDER
import datetime
import glob
import os
import re
import sys
import time

pid, launched, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
status = f"/proc/{pid}/status"


def peak_mb():
    try:
        with open(status) as f:
            m = re.search(r"VmHWM:\s+(\d+)", f.read())
        return int(m.group(1)) / 1024 if m else None
    except OSError:
        return None


def first_frame_line():
    for path in glob.glob(os.path.join(folder, "velm_app_logs.*.txt")):
        with open(path, errors="replace") as f:
            for line in f:
                if "CHAT LIST: first frame drawn" in line:
                    return line
    return None


samples = []  # (epoch seconds, peak MB)
line = None
deadline = time.time() + 300
tick = 0
while line is None and time.time() < deadline:
    mb = peak_mb()
    if mb is None:
        sys.exit(1)
    samples.append((time.time(), mb))
    tick += 1
    if tick % 25 == 0:
        line = first_frame_line()
    time.sleep(0.002)
if line is None:
    sys.exit(1)
iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?"
swapped = re.search(r"swapped at (" + iso + ")", line)
stamp = swapped.group(1) if swapped else re.search(iso, line).group(0)
at = datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()
at_frame = next((mb for t, mb in samples if t >= at), None)
if at_frame is None:
    at_frame = peak_mb()
time.sleep(max(0.0, at + 5 - time.time()))
later = peak_mb()
rows = re.search(r"with \d+ rows", line)
print(f"{round(at - launched, 3)} {at_frame:.1f} {later if later is not None else -1:.1f} {rows.group(0) if rows else ''}")
