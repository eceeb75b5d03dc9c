#!/usr/bin/env bash
# write_config.sh -- writes a complete tavikwd configuration into <confdir>
# (base_defs, site.conf, tavikw.ini, the debug configuration) with every data
# directory under <statedir>, and creates those directories. The daemon finds
# the files with TAVIKPATH=<confdir>. site.conf (local overrides) and user.ini
# (the user's options) are kept when they exist.
#   write_config.sh <confdir> <statedir> [port [influxport]]
#   (port: TAVIKW_PORT, default 8090; influxport: DCL_INFLUX_PORT, default 8086)
set -euo pipefail

if [[ $# -lt 2 || $# -gt 4 ]]; then
    echo "usage: $0 <confdir> <statedir> [port [influxport]]" >&2
    exit 2
fi
port=${3:-8090}
influxport=${4:-8086}
for p in "$port" "$influxport"; do
    if ! [[ $p =~ ^[0-9]+$ ]] || ((p < 1 || p > 65535)); then
        echo "write_config: ports must be numbers from 1 to 65535" >&2
        exit 2
    fi
done
# The paths are written into bash scripts between double quotes.
check_path() {
    if [[ $1 == *[\"\$\`\\]* || $1 == *$'\n'* ]]; then
        echo "write_config: unsupported character in path: $1" >&2
        exit 2
    fi
}
check_path "$1"
check_path "$2"
mkdir -p -- "$1" "$2"
confdir=$(cd -- "$1" && pwd)
statedir=$(cd -- "$2" && pwd)
check_path "$confdir"
check_path "$statedir"

templates=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../tests/fixtures" && pwd)
umask 077

# fill <template> <target>: replaces the placeholders, literally.
fill() {
    local text
    text=$(<"$1")
    text=${text//@TAVIK_CONFDIR@/"$confdir"}
    text=${text//@TAVIK_STATEDIR@/"$statedir"}
    text=${text//@TAVIK_PORT@/"$port"}
    text=${text//@TAVIK_INFLUX_PORT@/"$influxport"}
    printf '%s\n' "$text" >"$2.tmp"
    chmod 600 -- "$2.tmp"
    mv -f -- "$2.tmp" "$2"
}

fill "$templates/base_defs.in" "$confdir/base_defs"
fill "$templates/tavikw.ini" "$confdir/tavikw.ini"
fill "$templates/tavikw_debug.cfg" "$confdir/tavikw_debug.cfg"
[[ -e $confdir/site.conf ]] || fill "$templates/site.conf.in" "$confdir/site.conf"

mkdir -p -- "$statedir"/{bin,home,cache,datadump,log} \
    "$statedir"/srv/{srv,fw,clidata,evreg,evdata,config,fwupload,sysdevs} \
    "$statedir"/secrets/{keys,pwfiles} "$statedir"/bin/tunnkeys "$statedir"/home/.ssh
# The installation's files in BINDIR: site templates and the scripts.
install=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../install/bin" && pwd)
cp -f -- "$install"/*.conf "$statedir/bin/"
for script in tavikw_ctl.sh stop_tunnel_serverside.sh; do
    cp -f -- "$install/$script" "$statedir/bin/"
    chmod 755 -- "$statedir/bin/$script"
done
# The firmware download script lives in the home directory, beside base_defs.
cp -f -- "$install/../download_fw_advantech.sh" "$confdir/"
chmod 755 -- "$confdir/download_fw_advantech.sh"
