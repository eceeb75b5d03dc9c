#!/usr/bin/env bash
# download_fw_advantech.sh <version> -- fetches the ICR OS firmware of one
# version into the firmware store, SRVDIR_FW/conelos/<version>/. Run by
# tavikwd's firmware download thread; lives in its home directory beside
# base_defs, which gives SRVDIR_FW, FWDOWN_COMPLETE, T_SCRRES_PREF and the
# mirror's base URL FW_DOWNLOAD_URL.
#
# The mirror serves <base>/<version>/files.txt (one file name a line) and each
# named file beside it. Every file is written under a dot name and renamed
# into place once whole, so that nothing reads a part of it; the completion
# marker comes last, only when every file arrived. The one result line tells
# the daemon how many files were fetched.
set -uo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=/dev/null
source "$here/base_defs" || exit 2
# Local settings replace those of base_defs, as for the daemon.
# shellcheck source=/dev/null
[[ -r ${TAVIKW_SITECONF:-} ]] && { source "$TAVIKW_SITECONF" || exit 2; }

version=${1:-}
if ! [[ $version =~ ^[0-9][0-9.]*$ ]]; then
    echo "download_fw_advantech: bad version '$version'" >&2
    exit 2
fi
if [[ -z ${FW_DOWNLOAD_URL:-} || -z ${SRVDIR_FW:-} || -z ${FWDOWN_COMPLETE:-} ]]; then
    echo "download_fw_advantech: FW_DOWNLOAD_URL, SRVDIR_FW or FWDOWN_COMPLETE unset" >&2
    exit 2
fi

base=${FW_DOWNLOAD_URL%/}/$version
dir=$SRVDIR_FW/conelos/$version
fetched=0
part=

result() {
    [[ -n $part ]] && rm -f -- "$part"
    echo "${T_SCRRES_PREF:-}$fetched"
    exit "$1"
}
trap 'result 3' INT TERM

# A file at most this big, each transfer at most this long (seconds).
max_size=$((2 * 1024 * 1024 * 1024))
fetch() { # fetch <url> <target>
    curl -fsS --proto =http,https --max-filesize "$max_size" --connect-timeout 30 \
        --max-time 3600 -o "$2" -- "$1"
}

echo "Downloading ICR OS firmware $version from $base"
mkdir -p -- "$dir" || result 1
list=$(mktemp "$dir/.files.XXXXXX") || result 1
part=$list
fetch "$base/files.txt" "$list" || result 1
mapfile -t names <"$list"
rm -f -- "$list"
part=

for name in "${names[@]}"; do
    name=${name%$'\r'}
    [[ -z $name ]] && continue
    # One plain name inside the version directory, never a hidden one.
    if [[ $name == */* || $name == .* || $name =~ [[:cntrl:]] ]]; then
        echo "Refusing file name '$name'"
        result 1
    fi
    part=$(mktemp "$dir/.$name.XXXXXX") || result 1
    echo "Fetching $name"
    fetch "$base/$name" "$part" || result 1
    chmod 644 -- "$part" && mv -f -- "$part" "$dir/$name" || result 1
    part=
    fetched=$((fetched + 1))
done

[[ $fetched -gt 0 ]] && : >"$dir/$FWDOWN_COMPLETE"
echo "Done."
result 0
