/*
 * Writes the help and version texts to standard output through stdio. The help is a fixed usage
 * heading followed by a constant table, which one loop walks from top to bottom, so the order of
 * the rows is the order on the screen. Nothing here parses an option or ends the program: both
 * functions return to their caller, and the only state they touch is the stdout buffer.
 */
#include "helptext.h"

#include <stdio.h>

#include "version.h"

// One option: its name with the argument it takes, and what it does. A
// table rather than one text, so that every line has the same shape and a
// script (or a test) can read the options back from it.
typedef struct helpline_s {
    // Kept at 24 characters or fewer, the width printHelp pads to, so that the meanings line up.
    const char *option;
    // Holds no newline, since printHelp ends the line itself; a range or default quoted here is
    // plain text.
    const char *meaning;
} HelpLine;

// The array takes its size from its rows, so a new row is printed with no other change. Defaults
// are repeated by hand: the 1024 and 120 of the flow options match DEFAULT_MAX_FLOWS and
// DEFAULT_FLOW_TIMEOUT_S in flows.h, and must be edited along with them. The two adjacent literals
// of --queue join into one string, hence one output line.
static const HelpLine kHelpLines[] = {
    {"-p RECV:SEND", "ports to receive on and send from, 1024..65535 (41192:41193)"},
    {"-i HOST[:PORT]", "the only source accepted; PORT * takes any (localhost:41191)"},
    {"-o HOST[:PORT]", "where the datagrams go (localhost:41194)"},
    {"-s KBPS", "link speed in kb/s, 1..50000 (1000)"},
    {"-d SECONDS", "delay added to every datagram, 0..10.999999 (0)"},
    {"-J PERCENT", "jitter: each delay varied by up to this share of -d, 0..99 (0)"},
    {"-e CODE", "Ethernet speed: 1 is 10, 2 is 100, 3 is 1000 Mb/s (1)"},
    {"-q BYTES", "buffer for the datagrams waiting and in their delay, 1..16384 (8192)"},
    {"-B RATE", "bit errors per 100000 bits, 0..99999 (0)"},
    {"-L PERCENT", "random loss, 0..99 (0)"},
    {"-C P", "two-state loss: chance of a loss after a loss, 0 < P < 1 (off)"},
    {"-U P", "two-state loss: long-run share lost, 0 < P < 1; needs -C"},
    {"-O PERCENT", "reordering: chance a datagram is moved behind the newest, 0..99 (0)"},
    {"-m", "link time counted from each arrival, not from the previous end"},
    {"-v", "a notice per discarded, lost or changed datagram; -vv: per datagram"},
    {"-z", "trace the options after it and every departure's arithmetic"},
    {"-h", "print the short usage and exit with status 1"},
    {"--rate=RATE", "the link's exact rate, 1kbit..100gbit, in place of -s"},
    {"--queue=SETTINGS", "the queue model: [KIND,]bytes=N,packets=N[,...] (KIND droptail, "
                         "drophead, codel or pie; codel and pie take ecn and times in ms)"},
    {"--overhead=BYTES", "queue model: link-layer bytes per datagram, -28..1024 (0)"},
    {"--max-memory=SIZE", "queue model: payload bytes held at most, suffix k, M, G (1G)"},
    {"--trace=FILE", "the link's capacity from a recorded trace, in place of -s and --rate"},
    {"--trace-once", "with --trace: the link closes at the trace's end instead of repeating it"},
    {"--netem=ARGS", "the link as a netem argument list sets it: 'delay 100ms 10ms loss 1%'"},
    {"--jitter-reorders", "jitter as drawn: a datagram may overtake the one before it"},
    {"--loss=PERCENT", "random loss to 1e-7 %, 0..100, % optional, in place of -L"},
    {"--jitter=TIME", "each delay varied by up to TIME either way, in place of -J"},
    {"--delay=TIME", "delay with a unit: s, ms, us or ns (50ms, 1.5s), below 11s"},
    {"--drop=LIST", "drop the datagrams of these numbers, from 1: 1,3,15-20"},
    {"--mtu=BYTES", "drop a datagram whose IP packet is above BYTES, 68..65535"},
    {"--max-loss-run=N", "never lose more than N datagrams in a row by the loss draws"},
    {"--return[=OPTS]", "relay the replies back through a return link, OPTS changing it"},
    {"--schedule=FILE", "change the link at the times that FILE gives"},
    {"--seed=N", "seed of the random series, 0..4294967295 (drawn)"},
    {"--log=FILE", "a CSV line per datagram received"},
    {"--pcap=FILE", "the datagrams as they left, as a capture"},
    {"--json=FILE", "the report for machines, at the end"},
    {"--link-log=FILE", "each link's events for link-trace plots: FILE.forward, FILE.return"},
    {"--max-flows=N", "with --return: flows open at once at most, 1..1000000 (1024)"},
    {"--flow-timeout=SECONDS", "with --return: a flow idle this long is closed (120)"},
    {"--flow-ports=LOW-HIGH", "with --return: the ports of the flows after the first"},
    {"--any-server-port", "with --return: a reply from any port of the destination counts"},
    {"--interval=SECONDS", "a report line per link every SECONDS, 0.001..3600 (off)"},
    {"--control=ADDRESS", "serve the control API (HTTP) at unix:PATH or HOST:PORT"},
    {"--control-token=FILE", "require this bearer token"},
    {"--precise", "spin out the last 50 us before each departure (costs CPU)"},
    {"--realtime", "run under SCHED_FIFO with memory locked, where permitted"},
    {"--help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

// argv0 must be a valid string, as it goes straight to %s.
void printHelp(const char *argv0) {
    printf("Usage: %s [OPTION]...\n", argv0);
    printf("Emulates a link for UDP: relays the source's datagrams to the destination\n");
    printf("with the speed, delay, loss and errors of the options.\n");
    printf("\n");
    printf("Options:\n");
    for (const HelpLine &line : kHelpLines) {
        // The row's texts are passed as arguments, never as the format, so the % signs in the
        // --netem and --loss meanings print as they stand. "-m" gets 22 blanks of padding and
        // "--flow-timeout=SECONDS", at 22 characters, gets 2; with the indent and the separating
        // space, both meanings start in column 28. A longer name would not be cut, but would push
        // its meaning to the right.
        printf("  %-24s %s\n", line.option, line.meaning);
    }
}

// TARVIC_VERSION has to be a string, as %s takes it; the newline ends the one line printed.
void printVersion() {
    printf("tarvic %s\n", TARVIC_VERSION);
}
