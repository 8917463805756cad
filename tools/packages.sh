# Sourced by the set-up scripts: the Debian packages each kind of work needs,
# the one way they are installed, and the host services the test tools bring.

# Building and running the program.
BUILD_PACKAGES=(
    g++ cmake make pkg-config
    libnsl-dev libtirpc-dev libpcap-dev nlohmann-json3-dev libmicrohttpd-dev
    # the delay distribution tables (normal, pareto, ...) that netem
    # settings name: the program reads them when it runs, not only the tests
    iproute2
)

# The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The test suite and the benchmarks: namespaces, a real NIS server (rpcbind
# needs the services list of netbase), a plain relay to compare with.
TEST_PACKAGES=(
    libgtest-dev libbenchmark-dev
    util-linux mount hostname netbase rpcbind ypserv ypbind-mt yp-tools socat
    # real clients and servers both ways, and the capture read back
    dnsmasq bind9-dnsutils iperf tshark
    # a server that answers from a new port each transfer, and a plain nc
    tftp-hpa tftpd-hpa netcat-openbsd
    # the control API's clients, the plots, and the package's checks
    curl python3-pytest python3-matplotlib lintian dpkg-dev
    # the manual page checked by both of its formatters
    groff-base mandoc
    "${FUZZ_PACKAGES[@]}"
)

# The services that the test packages install (the NIS packages, dnsmasq,
# the TFTP server).
# The tests start their own copies in private namespaces; the host's must
# neither run nor start at boot.
NIS_SERVICES=(rpcbind ypserv ypbind yppasswdd ypxfrd dnsmasq tftpd-hpa)
# What each service's daemon is called, to tell its pid file from a stale one.
declare -A NIS_DAEMONS=(
    [rpcbind]=rpcbind [ypserv]=ypserv [ypbind]=ypbind
    [yppasswdd]=rpc.yppasswdd [ypxfrd]=rpc.ypxfrd [dnsmasq]=dnsmasq [tftpd-hpa]=in.tftpd
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs those of the packages named that are missing. No service may start
# while they install: a policy-rc.d that refuses every start stands in place
# for that time, unless the machine has a policy of its own. Returns non-zero
# when a step fails; callers run with set -e, which does not reach in here
# when they test the result, so every step is checked by hand.
# Prints, one a line, those of the packages named that are not installed.
missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            printf '%s\n' "$p"
        fi
    done
}

install_packages() {
    local missing=()
    mapfile -t missing < <(missing_packages "$@")
    ((${#missing[@]})) || return 0

    echo "setup: installing ${missing[*]}" >&2
    as_root apt-get update -qq || return
    local policy=/usr/sbin/policy-rc.d
    if [ -e "$policy" ]; then
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}"
        return
    fi
    # In a subshell whose exit, an interrupt included, always takes the
    # policy away again: left behind, it would keep every service of the
    # machine from starting.
    (
        trap 'as_root rm -f "$policy"' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        printf '#!/bin/sh\n# tarvic set-up: no service starts while packages install\nexit 101\n' |
            as_root tee "$policy" >/dev/null || exit
        as_root chmod 755 "$policy" || exit
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}"
    )
}

# Turns the NIS services off for good: no systemd unit of theirs enabled
# (rpcbind.socket and ypserv's transfer timers included), no SysV start link,
# and none running. Only what is on is touched, so this does nothing on a
# machine without them, and may run any number of times.
quiet_nis_services() {
    local s unit link
    local units=()
    for s in "${NIS_SERVICES[@]}"; do
        units+=("$s.service")
    done
    units+=(rpcbind.socket ypxfr_1perday.timer ypxfr_1perhour.timer ypxfr_2perday.timer)

    for unit in "${units[@]}"; do
        if command -v systemctl >/dev/null; then
            # is-enabled reads the unit files, so it works without a running
            # systemd too (a container, a chroot).
            if [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
                echo "setup: disabling $unit" >&2
                as_root systemctl disable --quiet "$unit" || return
            fi
            if [ -d /run/systemd/system ] && systemctl is-active --quiet "$unit" 2>/dev/null; then
                echo "setup: stopping $unit" >&2
                as_root systemctl stop "$unit" || return
            fi
        else
            # Without systemctl the packages' scripts still make the links
            # that enable a unit, ready for the day systemd boots the machine.
            # Taking them away is what a disable does; with one missing, a
            # later upgrade of the package leaves the unit disabled.
            for link in /etc/systemd/system/*.wants/"$unit"; do
                [ -L "$link" ] || continue
                echo "setup: disabling $unit (${link#/etc/systemd/system/})" >&2
                as_root rm -f "$link" || return
            done
        fi
    done

    # The SysV links, which systemd may have left or which stand alone. Their
    # disable turns start links into stop links, which a later upgrade of the
    # package keeps as the administrator's choice; links simply removed
    # would come back with it.
    for s in "${NIS_SERVICES[@]}"; do
        compgen -G "/etc/rc[2345S].d/S[0-9][0-9]$s" >/dev/null || continue
        echo "setup: disabling the start links of $s" >&2
        if command -v update-rc.d >/dev/null; then
            as_root update-rc.d "$s" disable >/dev/null 2>&1 || return
        else
            as_root rm -f /etc/rc[2345S].d/S[0-9][0-9]"$s" || return
        fi
    done

    # Without systemd, a running service is known by its pid file on the
    # host's /run. The tests' own daemons live in private namespaces with a
    # /run of their own, so a search by program name would find them too and
    # must not be used: only the process named in the host's pid file stops.
    [ -d /run/systemd/system ] && return 0
    local pidfile pid daemon tries
    for s in "${NIS_SERVICES[@]}"; do
        pidfile=/run/$s.pid
        [ -r "$pidfile" ] || continue
        # rpcbind's file has no newline at its end, which read reports.
        pid=
        read -r pid <"$pidfile" || true
        [[ $pid =~ ^[1-9][0-9]*$ ]] || continue
        daemon=$(as_root readlink "/proc/$pid/exe" 2>/dev/null) || continue
        [ "${daemon##*/}" = "${NIS_DAEMONS[$s]}" ] || continue
        echo "setup: stopping $s (pid $pid)" >&2
        as_root kill -TERM "$pid" || return
        for ((tries = 0; tries < 50; tries++)); do
            as_root kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if as_root kill -0 "$pid" 2>/dev/null; then
            echo "setup: $s (pid $pid) did not stop" >&2
            return 1
        fi
        as_root rm -f "$pidfile"
    done
    return 0
}
