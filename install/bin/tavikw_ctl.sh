#!/bin/bash
# tavikw_ctl.sh -- control of the web SSH gateway of SSH tunnels, run by
# tavikwd:
#   tavikw_ctl.sh --groot --start-webssh <serial> <device port> <password>
#   tavikw_ctl.sh --groot --stop-webssh <serial>
# The gateway is the installation's program, TAVIKW_WEBSSH_GW (default
# /usr/local/bin/tavikw-webssh-gw). It is started in the background as
#   <gateway> <listen port> <device port>
# with the password in the environment variable TAVIKW_WEBSSH_PASSWORD (not
# on its command line, where every user can read it). The listen port of
# serial n is WEBSSH_PORT + n - 1; WEBSSH_PORT comes from the environment or
# from base_defs in TAVIKPATH. Exit status 0 means done.
set -euo pipefail

gw=${TAVIKW_WEBSSH_GW:-/usr/local/bin/tavikw-webssh-gw}
rundir=${TAVIKW_RUNDIR:-/run/tavikw}

die() {
    echo "tavikw_ctl: $*" >&2
    exit 1
}
number() { [[ $1 =~ ^[0-9]+$ ]] && (($1 >= 1 && $1 <= 65535)); }

[[ ${1:-} == --groot ]] && shift
cmd=${1:-}
serial=${2:-}
number "$serial" || die "bad serial number: $serial"
pidfile=$rundir/webssh_$serial.pid

case $cmd in
--start-webssh)
    [[ $# -eq 4 ]] || die "usage: --start-webssh <serial> <device port> <password>"
    port=$3
    number "$port" || die "bad device port: $port"
    base=${WEBSSH_PORT:-}
    if [[ -z $base && -n ${TAVIKPATH:-} && -r $TAVIKPATH/base_defs ]]; then
        base=$(env -i /bin/bash -c '. "$1" >/dev/null 2>&1; printf %s "${WEBSSH_PORT:-}"' \
            tavikw-ctl "$TAVIKPATH/base_defs")
    fi
    number "${base:-x}" || die "WEBSSH_PORT is not set"
    [[ -x $gw ]] || die "no web SSH gateway at $gw"
    mkdir -p -- "$rundir"
    if [[ -e $pidfile ]] && kill -0 "$(<"$pidfile")" 2>/dev/null; then
        exit 0 # running already
    fi
    TAVIKW_WEBSSH_PASSWORD=$4 setsid "$gw" "$((base + serial - 1))" "$port" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    ;;
--stop-webssh)
    [[ $# -eq 2 ]] || die "usage: --stop-webssh <serial>"
    if [[ -e $pidfile ]]; then
        kill "$(<"$pidfile")" 2>/dev/null || true
        rm -f -- "$pidfile"
    fi
    ;;
*)
    die "unknown command: $cmd"
    ;;
esac
