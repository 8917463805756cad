#!/usr/bin/env bash
# Builds the Debian package from a build of the program alone and checks it:
# its exact list of files with their modes and owner, its control fields, the
# compressed manual page and change log, a stripped binary, and lintian with
# no error. With TARVIC_PACKAGE_INSTALL_TEST=1 it then installs the package
# with apt into a fresh minimal Debian 12 root made by debootstrap, and there
# runs tarvic --version, man tarvic, the completion loader and one datagram
# through the relay. That needs root and the package mirror the host uses.
#
# usage: package_check.sh SOURCE_DIR WORK_DIR [CXX_COMPILER [BUILD_DIR]]
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
cxx=${3:-}
given=${4:-}
mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$work/build

fail() {
    echo "package check: $*" >&2
    exit 1
}
step() {
    printf 'package check: %s (%ds)\n' "$*" "$SECONDS"
}

# --- the package --------------------------------------------------------

# A plain build that the caller made already (the test suite's own) is
# packaged as it stands: the program's targets and install rules are the
# same with the tests configured, and on two cores a second build of the
# program costs a minute. A sanitized one, or none, means a build of its own.
plain_build() {
    [ -n "$1" ] && [ -f "$1/CMakeCache.txt" ] && [ -f "$1/CPackConfig.cmake" ] &&
        grep -qx 'TARVIC_SANITIZE:BOOL=OFF' "$1/CMakeCache.txt"
}
if plain_build "$given"; then
    build=$given
    step "packaging the build in $build"
else
    step "building the program and the package in $build"
    config=(-DTARVIC_TESTS=OFF -DTARVIC_BENCH=OFF -DTARVIC_FUZZ=OFF -DTARVIC_SANITIZE=OFF
        -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ -n "$cxx" ] && config+=("-DCMAKE_CXX_COMPILER=$cxx")
    # The build directory stays between runs, so a second run builds only
    # what changed; the package is always made anew.
    cmake -S "$src" -B "$build" "${config[@]}" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; fail "configure failed"; }
    cmake --build "$build" -j2 >"$work/build.log" 2>&1 ||
        { tail -50 "$work/build.log"; fail "build failed"; }
fi
# The package is made apart from the build, so that nothing of it is left
# in a build directory that others use.
out=$work/out
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$out"/tarvic_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single tarvic_*.deb"
fi
deb=${debs[0]}

# The version the build gave CPack, and the package's own, with revision.
upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$upstream" ] || fail "no CPACK_PACKAGE_VERSION in CPackConfig.cmake"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[[ $version == "$upstream"-[0-9]* ]] ||
    fail "package version $version is not the project's $upstream with a revision"
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tarvic_${version}_${arch}.deb" ] || fail "file named $(basename "$deb")"

step "control fields"
declare -A want_field=([Package]=tarvic [Section]=net [Priority]=optional [Architecture]=$arch)
for f in "${!want_field[@]}"; do
    [ "$(field "$f")" = "${want_field[$f]}" ] || fail "$f is '$(field "$f")', not '${want_field[$f]}'"
done
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)'"
# The libraries come from their shlibs files, with their lowest versions.
depends=$(field Depends)
for lib in libc6 libpcap0.8 libnsl2 libstdc++6; do
    [[ $depends =~ (^|, )"$lib"\ \(\>=\ [^\)]+\) ]] || fail "Depends lacks $lib with a version: $depends"
done
# The delay tables of --netem's distributions: recommended, not needed to run.
[[ $(field Recommends) =~ (^|, )iproute2(,|$) ]] || fail "Recommends lacks iproute2: $(field Recommends)"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || fail "Description has no long part"

step "file list"
# What the package must hold: fixed files, and those the source has now.
share=./usr/share
declare -A want=(
    [./usr/bin/tarvic]=-rwxr-xr-x
    [$share/man/man1/tarvic.1.gz]=-rw-r--r--
    [$share/doc/tarvic/copyright]=-rw-r--r--
    [$share/doc/tarvic/changelog.Debian.gz]=-rw-r--r--
    [$share/bash-completion/completions/tarvic]=-rw-r--r--
    [$share/lintian/overrides/tarvic]=-rw-r--r--
)
for f in "$src"/tools/schedules/*; do
    want[$share/tarvic/schedules/${f##*/}]=-rw-r--r--
done
for f in "$src"/traces/*.trace; do
    want[$share/tarvic/traces/${f##*/}]=-rw-r--r--
done
[ -f "$src/tools/rate2trace" ] && want[./usr/bin/rate2trace]=-rwxr-xr-x
[ -f "$src/tools/tarvic_control.py" ] && want[$share/tarvic/python/tarvic_control.py]=-rw-r--r--
[ -f "$src/tools/tarvic-plot" ] && want[./usr/bin/tarvic-plot]=-rwxr-xr-x
[ -f "$src/tools/tarvic-plot" ] && want[$share/tarvic/python/tarvicplot.py]=-rw-r--r--
[ -f "$src/tools/tarvic-plot.1" ] && want[$share/man/man1/tarvic-plot.1.gz]=-rw-r--r--

dpkg-deb -c "$deb" >"$work/contents"
declare -A got=()
while read -r mode owner _size _date _time path rest; do
    [ -z "$rest" ] || fail "a link or a name with spaces in the package: $path $rest"
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
    case $mode in
    d*)
        [ "$mode" = drwxr-xr-x ] || fail "directory $path has mode $mode"
        [[ $path == ./usr/* || $path == ./ ]] || fail "directory outside /usr: $path"
        ;;
    *) got[$path]=$mode ;;
    esac
done <"$work/contents"
for path in "${!want[@]}"; do
    [ -n "${got[$path]:-}" ] || fail "missing from the package: $path"
    [ "${got[$path]}" = "${want[$path]}" ] || fail "$path has mode ${got[$path]}, not ${want[$path]}"
done
for path in "${!got[@]}"; do
    [ -n "${want[$path]:-}" ] || fail "not expected in the package: $path"
done

step "contents"
unpacked=$work/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
# Byte for byte the page of the source, compressed at the highest level.
gzip -t "$unpacked/usr/share/man/man1/tarvic.1.gz" || fail "manual page is no gzip file"
cmp -s <(gzip -dc "$unpacked/usr/share/man/man1/tarvic.1.gz") "$src/tarvic.1" ||
    fail "the packaged manual page is not tarvic.1"
cmp -s "$unpacked/usr/share/man/man1/tarvic.1.gz" <(gzip -9n <"$src/tarvic.1") ||
    fail "the manual page is not compressed with gzip -9n"
head -1 < <(gzip -dc "$unpacked/usr/share/doc/tarvic/changelog.Debian.gz") >"$work/changelog-head"
grep -qxF "tarvic ($version) unstable; urgency=medium" "$work/changelog-head" ||
    fail "change log starts '$(cat "$work/changelog-head")', not with version $version"
# Stripped: no symbol table and no debugging sections left.
readelf -S "$unpacked/usr/bin/tarvic" >"$work/sections"
! grep -qE '\.symtab|\.debug_' "$work/sections" || fail "the binary is not stripped"
"$unpacked/usr/bin/tarvic" -h >"$work/help" 2>&1 || true
grep -q '^Usage: tarvic' "$work/help" || fail "the packaged binary does not run: $(head -3 "$work/help")"
if [ -f "$unpacked/usr/bin/tarvic-plot" ]; then
    # The command finds its code where the package puts it, not beside itself.
    /usr/bin/python3 "$unpacked/usr/bin/tarvic-plot" --help >"$work/plot-help" 2>&1 ||
        fail "the packaged tarvic-plot does not run: $(tail -3 "$work/plot-help")"
fi
cmp -s "$unpacked/usr/share/bash-completion/completions/tarvic" "$src/tools/completion/tarvic.bash" ||
    fail "the packaged completion is not tools/completion/tarvic.bash"
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$work/control-files"
while read -r mode _owner _size _date _time path; do
    case $path in
    ./) ;;
    ./control | ./md5sums) [ "$mode" = -rw-r--r-- ] || fail "control file $path has mode $mode" ;;
    *) fail "unexpected control file $path" ;;
    esac
done <"$work/control-files"
(cd "$unpacked" && md5sum -c --quiet <(dpkg-deb --info "$deb" md5sums)) >/dev/null ||
    fail "md5sums do not match the files"

step "lintian"
# Errors fail the check; warnings and notes are shown for whoever reads it.
# lintian ends 1 when it finds an error, 2 when it could not check.
status=0
lintian --info "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -E '^[EWI]: ' "$work/lintian.log" || true
[ $status -ne 2 ] || { cat "$work/lintian.log"; fail "lintian could not check the package"; }
if grep -q '^E: ' "$work/lintian.log" || [ $status -ne 0 ]; then
    fail "lintian reports errors"
fi

step "package $(basename "$deb") passes"

# --- the install into a fresh Debian 12 -----------------------------------

if [ "${TARVIC_PACKAGE_INSTALL_TEST:-}" != 1 ]; then
    echo "package check: install test skipped: set TARVIC_PACKAGE_INSTALL_TEST=1 to install the" \
        "package into a fresh Debian 12 root (root and the package mirror needed, several minutes)"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "the install test needs root (debootstrap and chroot)"

# The mirror the host's own apt uses: the first URI of the stanza that
# carries the release's main suite.
mirror_of_host() {
    local file=/etc/apt/sources.list.d/debian.sources
    if [ -r "$file" ]; then
        awk -v RS= '/(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ {
                if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
                    s = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", s); print s; exit
                }
            }' "$file"
        return
    fi
    awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null
}
mirror=$(mirror_of_host)
[ -n "$mirror" ] || fail "no mirror of bookworm in the host's apt sources"

if ! command -v debootstrap >/dev/null; then
    step "installing debootstrap"
    # shellcheck source=../tools/packages.sh
    . "$src/tools/packages.sh"
    install_packages debootstrap || fail "could not install debootstrap"
fi

root=$work/chroot
# Every mount of the test lives in a mount namespace of its own (debootstrap
# mounts /proc and /sys in the root too), so none is left on the host when a
# step fails or is killed, and taking the root away never reaches through a
# mount into the host's files.
remove_root() {
    if [ -d "$root" ]; then
        if findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; then
            echo "package check: $root still has mounts; left in place" >&2
            return
        fi
        rm -rf --one-file-system "$root"
    fi
}
remove_root
trap remove_root EXIT

step "making a minimal Debian 12 root with debootstrap from the host's mirror"
unshare --mount debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -30 "$work/debootstrap.log"; fail "debootstrap failed"; }

# Runs a shell command in the root, with its own /proc; "-n" first runs it
# in a private network namespace with only loopback up.
in_root() {
    local net=
    if [ "$1" = -n ]; then
        net=--net
        shift
    fi
    unshare --mount $net sh -c '
        [ -z "$2" ] || ip link set lo up || exit
        mount -t proc proc "$1/proc" || exit
        exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive sh -c "$3"' \
        sh "$root" "$net" "$1"
}
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service of any package may start in the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"

step "apt install ./$(basename "$deb") in the root, with man-db, socat and bash-completion"
in_root "apt-get update -q && apt-get install -y -q --no-install-recommends \
    ./tmp/$(basename "$deb") man-db socat bash-completion" >"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; fail "apt could not install the package"; }
in_root "dpkg-query -W -f='\${Status} \${Version}' tarvic" >"$work/status"
[ "$(cat "$work/status")" = "install ok installed $version" ] ||
    fail "dpkg says '$(cat "$work/status")'"

step "tarvic --version"
in_root "tarvic --version" >"$work/version" 2>&1 || { cat "$work/version"; fail "tarvic --version failed"; }
grep -qF "$upstream" "$work/version" || fail "tarvic --version says '$(cat "$work/version")'"

step "man tarvic"
in_root "MANPAGER=cat MANWIDTH=80 man tarvic" >"$work/man" 2>&1 || { cat "$work/man"; fail "man tarvic failed"; }
grep -q 'emulate a slow, lossy network link for UDP' "$work/man" ||
    fail "man tarvic does not show the page: $(head -5 "$work/man")"

step "the completion, loaded by bash-completion"
# The loader finds the file by the command's name and the options complete.
in_root "bash -c '. /usr/share/bash-completion/bash_completion; _completion_loader tarvic;
    COMP_WORDS=(tarvic --sch); COMP_CWORD=1; COMP_LINE=\"tarvic --sch\"; COMP_POINT=\${#COMP_LINE};
    _tarvic tarvic --sch tarvic; printf \"%s\\n\" \"\${COMPREPLY[@]}\"'" >"$work/completion" 2>&1 ||
    { cat "$work/completion"; fail "the completion did not load"; }
grep -qx -- '--schedule=' "$work/completion" || fail "completion of --sch gave '$(cat "$work/completion")'"

step "one datagram through the relay, on loopback of a private network namespace"
in_root -n '
    socat -u UDP-RECV:41194,bind=127.0.0.1 OPEN:/tmp/received,creat,trunc & receiver=$!
    tarvic </dev/null >/tmp/relay.out 2>&1 & relay=$!
    i=0
    until grep -q "^Link established" /tmp/relay.out; do
        i=$((i + 1)); [ $i -le 100 ] || { echo "relay did not start"; cat /tmp/relay.out; exit 1; }
        sleep 0.05
    done
    echo "through the packaged relay" | socat -u - UDP-SENDTO:127.0.0.1:41192,sourceport=41191
    i=0
    until grep -qx "through the packaged relay" /tmp/received 2>/dev/null; do
        i=$((i + 1)); [ $i -le 100 ] || { echo "no datagram came through"; cat /tmp/relay.out; exit 1; }
        sleep 0.05
    done
    kill -TERM $relay; wait $relay; status=$?
    kill $receiver 2>/dev/null
    [ $status -eq 0 ] || { echo "relay ended with $status"; exit 1; }
    grep -q "send    : 1 packets" /tmp/relay.out || { echo "report:"; cat /tmp/relay.out; exit 1; }
' >"$work/relay.log" 2>&1 || { cat "$work/relay.log"; fail "the relay run in the root failed"; }

step "the package installs and runs in a fresh Debian 12"
