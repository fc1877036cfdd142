"""Runs a command and reports the memory it allocated: the peak of RssAnon + RssShmem from
/proc/PID/status, read every 10 ms while it runs (resident memory less the file-backed pages,
such as mapped package and app files), and its peak resident set from the kernel (ru_maxrss).

Usage: python3 bench/peak_memory.py OUTPUT COMMAND [ARGUMENTS...]
Writes "{peak anonymous KiB} {peak RSS KiB} {milliseconds} {samples}" to OUTPUT; the command's
own output passes through. Exits with the command's status. A spike shorter than the sampling
interval can be missed; the peak RSS cannot.
"""
import os
import subprocess
import sys
import time

output, command = sys.argv[1], sys.argv[2:]
INTERVAL = 0.010


def anonymous_kib(pid):
    total = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("RssAnon:", "RssShmem:")):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total


start = time.monotonic()
process = subprocess.Popen(command)
peak, samples = 0, 0
while True:
    # Reap only once the process has ended, so that /proc still describes it while it runs.
    pid, status, usage = os.wait4(process.pid, os.WNOHANG)
    if pid == process.pid:
        break
    value = anonymous_kib(process.pid)
    if value is not None:
        peak, samples = max(peak, value), samples + 1
    time.sleep(INTERVAL)
process.returncode = os.waitstatus_to_exitcode(status)
elapsed = int((time.monotonic() - start) * 1000)
with open(output, "w") as f:
    f.write("%d %d %d %d\n" % (peak, usage.ru_maxrss, elapsed, samples))
sys.exit(process.returncode)
