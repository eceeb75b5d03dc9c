#!/bin/bash
# stop_tunnel_serverside.sh -- ends the server side of a device's tunnel, run
# by tavikwd when a tunnel is shut down:
#   stop_tunnel_serverside.sh <device port>
# The device's tunnel is an SSH session of the daemon's user that listens on
# <device port> of the loopback address (its remote forward). That session's
# sshd process is ended, so the device is cut off at once, not at its next
# reconnect. Only processes of the calling user are visible and touched.
# Exit status 0: a session was ended; 1: none was found (dead already) or
# the argument is bad.
set -euo pipefail

port=${1:-}
if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
    echo "stop_tunnel_serverside: bad device port: $port" >&2
    exit 1
fi

# users:(("sshd",pid=1234,fd=9)) of every listener on the port
mapfile -t pids < <(ss -Htlnp "( sport = :$port )" 2>/dev/null |
    grep -o '"sshd[^"]*",pid=[0-9]*' | sed 's/.*pid=//' | sort -u)
((${#pids[@]} > 0)) || exit 1
kill -- "${pids[@]}" 2>/dev/null || exit 1
exit 0
