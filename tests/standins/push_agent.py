#!/usr/bin/python3
"""Stand-in for push_agent.py: reads the push file the daemon wrote, records
what it found in <agent_dir>/seen.txt (the line, then the file's mode in
octal) and prints a few lines, one of them on standard error. The device
address chooses the ending: "hold" waits until <agent_dir>/release exists,
"fail" exits with status 1, anything else with 0."""
import os
import stat
import sys
import time


def main():
    if len(sys.argv) != 4 or sys.argv[2] != "--agent_dir":
        print("usage: push_agent.py PUSHFILE --agent_dir DIR", file=sys.stderr)
        return 2
    push_file, agent_dir = sys.argv[1], sys.argv[3]
    os.makedirs(agent_dir, exist_ok=True)
    with open(push_file, "rb") as f:
        line = f.read()
    mode = stat.S_IMODE(os.lstat(push_file).st_mode)
    with open(os.path.join(agent_dir, "seen.txt"), "wb") as f:
        f.write(line + b"\n" + ("%o" % mode).encode() + b"\n")
    raw_address = line.split(b":", 1)[0]
    address = raw_address.decode("latin-1")
    # The address's bytes as they came, as a real installer would echo them.
    sys.stdout.buffer.write(b'installing "atavikw" on ' + raw_address + b"\n")
    sys.stdout.flush()
    print("note: standard error joins the output", file=sys.stderr, flush=True)
    if address == "hold":
        deadline = time.time() + 30
        while not os.path.exists(os.path.join(agent_dir, "release")) and time.time() < deadline:
            time.sleep(0.05)
    if address == "fail":
        print("push failed", flush=True)
        return 1
    print("done", flush=True)
    return 0


sys.exit(main())
