// The link emulator's own state and private operations. Only the emulator's
// files and its tests include this header.
#ifndef TARVIC_TARVIC_INTERNAL_H
#define TARVIC_TARVIC_INTERNAL_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "address.h"
#include "flows.h"
#include "queue.h"
#include "tarvic.h"

// The two directions. The forward link carries the sender's datagrams to the
// destination; the return link, when it is on, the destination's replies
// back to the sender.
extern Link fwdLink;
extern Link retLink;
extern bool returnOn;

extern int debug;  // -z: trace option values and departure arithmetic

// Timer keys: bit 63 names the return link; bit 62 marks an empty datagram,
// which adds no bytes and so takes a key from its own count.
constexpr Notify_client RETURN_KEY_TAG = static_cast<Notify_client>(1) << 63;
constexpr Notify_client EMPTY_KEY_TAG = static_cast<Notify_client>(1) << 62;

// Bit 61 marks the send timers set when a link comes up again, bit 60 the
// timer of the schedule.
constexpr Notify_client RESUME_KEY_TAG = static_cast<Notify_client>(1) << 61;
constexpr Notify_client SCHEDULE_KEY = static_cast<Notify_client>(1) << 60;
// Bit 59: the timer of a console that waits for its terminal; bit 58 the
// timer that closes idle flows.
constexpr Notify_client CONSOLE_KEY = static_cast<Notify_client>(1) << 59;
constexpr Notify_client FLOW_TIMER_KEY = static_cast<Notify_client>(1) << 58;
// Bit 54: the timer of the report per interval.
constexpr Notify_client INTERVAL_KEY = static_cast<Notify_client>(1) << 54;
// Bit 53 marks a link's blackhole timer, due at the end of its phase.
constexpr Notify_client BLACKHOLE_KEY_TAG = static_cast<Notify_client>(1) << 53;

// The link stops sending, or starts again at its rate from now.
void linkUp(Link *l);
// Queue model: settings just changed (set, a schedule) take effect now, a
// new trace starting at this moment.
void queueSettingsChanged(Link *l);
// Queue model: drops what waits on a link whose trace has ended for good.
void dropStrandedQueued(Link *l);

// Starts reading the console, at once or once its terminal is this job's;
// stopConsole ends the wait for the terminal (the run is ending).
void startConsole();
void stopConsole();

// Ends the run for a command: line, with its newline, is the command as the
// notice names it. The links drain first.
void endRunByCommand(const char *line);
// Whether the run is draining its buffer before it ends.
bool runDraining();

// One of the four end words (line with its newline): the first starts the
// drain of the buffer, one during the drain cuts it.
void endRunByCommand(const char *line);

// Reads and checks a whole schedule file: 0, 1 after a bad line, -1 when it
// cannot be read (both after a line on standard error).
int loadSchedule(const char *path, const Options *forward);
// Starts the schedule's clock: its times count from now.
void startSchedule();
// No change of the schedule comes any more (the run is ending).
void stopSchedule();

// Bit 55 marks the control API's timers: the server's own (its idle
// connections' timeouts), and the ones that undo a change after a while.
constexpr Notify_client CONTROL_KEY_TAG = static_cast<Notify_client>(1) << 55;

// Bit 57 marks the send timer of a datagram of the queue model, the rest of
// the key being its record's address; bit 56 is a link's own timer there,
// due when the link is free for the next datagram waiting.
constexpr Notify_client QUEUED_KEY_TAG = static_cast<Notify_client>(1) << 57;
constexpr Notify_client LINK_FREE_KEY_TAG = static_cast<Notify_client>(1) << 56;

// The client of the return link's receive handler.
constexpr Notify_client RETURN_LINK_CLIENT = 1;

// The two links' identities.
constexpr LinkIdentity FORWARD_LINK = {"", 0, "forward", 0, "", 0};
constexpr LinkIdentity RETURN_LINK = {
    "[return] ", 1, "return", RETURN_KEY_TAG, "Return link:\n", RETURN_LINK_CLIENT};

// What the long options ask of the run beyond the link itself; null paths
// and seedGiven false when not asked for.
typedef struct runoptions_s {
    bool seedGiven;
    unsigned seed;             // the seed in use, given or drawn
    const char *logPath;       // --log: a line per datagram
    const char *pcapPath;      // --pcap: the datagrams as they left
    const char *jsonPath;      // --json: the report for machines
    const char *schedulePath;  // --schedule: changes of the link at their times
    const char *linkLogPath;   // --link-log: each link's events, to PATH.forward and PATH.return
    FlowSettings flows;        // --max-flows, --flow-timeout, --flow-ports, --any-server-port
    int64_t intervalNs;        // --interval: a report line per link this often; 0: none
    const char *controlAddress;    // --control: where the control API listens
    const char *controlTokenPath;  // --control-token: the file of its bearer token
    bool precise;                  // --precise: the loop spins out the last of each wait
    bool realtime;                 // --realtime: SCHED_FIFO and locked memory
} RunOptions;

extern RunOptions runOptions;

// The two-state model's chance of a loss after no loss, from its settings.
float gilbertOverAll(const Options *o);

// Seeds every link's own series from seed.
void seedRun(unsigned seed);

// The report for machines, written to f; false when the write failed.
bool writeJsonReport(FILE *f);
// The same report as a value: the figures so far while the run goes on.
nlohmann::json jsonReport();
// One link's settings as the report gives them; overAll is the two-state
// model's total loss.
nlohmann::json settingsJson(const Options *o, float overAll);

// Whether the option parsers warn about text after a number; off while a
// schedule's change runs, whose warnings were given when the file was read.
extern bool optionWarnings;
// Where the options being read stand, for their warnings: "" on the command
// line and the console, "--return: ", or "FILE:LINE: " of a schedule.
extern const char *optionWarningPlace;

// Like parseCmdLine, but returns 1 where parseCmdLine would end the process
// with status 1 (after the same output), ARGUMENTS_ANSWERED where it would end
// it with status 0 (--help, --version), and 0 when every argument was taken.
enum { ARGUMENTS_ANSWERED = 2 };
// A file an option names (--trace) cannot be read: status 255, as a
// failure at start-up.
enum { ARGUMENTS_FAILED = 3 };
int parseArguments(Options *o, int argc, char **argv);

// Puts the return link in place once the command line has been read and
// the forward link is set up: 0, or -1 after a line on standard error.
int initReturnLink(Options *forward);
// A link with the identity id and nothing else: no settings, no sockets,
// every count zero. resetLink makes l such a link again, of its own identity.
Link freshLink(const LinkIdentity &id);
void resetLink(Link *l);

int checkHost(struct sockaddr_in *sockAddr, struct in_addr *ip, in_port_t port);
int incQUsed(int *qUsed, int bytes, int qBufSize);
QItems *assembleItem(char *rBuff, int rBytes);
void calcDepTime(struct timeval *dept_tv, int bytes, uint32_t speed, struct timeval *delay_tv,
                 struct timeval *now_tv, Link *l);
struct timeval *createjitter(RandStream *draws, struct timeval *jitter_tv, struct timeval *delay_tv,
                             int jRate, Link *l);

void disAssembleItem(char *wBuff, int *wBytes, QItems *qItem);
int isPacketLoss(RandStream *draws, int randomLoss, Link *l);
int decQUsed(int *qUsed, int bytes, int qBufSize);
int isBitError(RandStream *draws, char *wBuff, int wBytes, int bitError);
int isOutOfOrder(RandStream *draws, Queue *queue, int outOfOrder, Link *l);

// One datagram as it was read: who sent it and to which of this machine's
// addresses, its TOS or traffic-class byte, and the socket it came by. The
// receive path finds the flow it belongs to.
typedef struct arrived_s {
    Endpoint from;
    Endpoint to;  // the local address it was sent to, when toKnown
    bool toKnown;
    unsigned char tos;
    int fd;                // the socket it was read from
    struct flow_s *flow;   // its flow, once the receive path has found it
} Arrived;

// The receive path for one datagram already read: rBuff, how it came and its
// arrival time. readHandler reads and hands each datagram here.
void receiveDatagram(Link *l, char *rBuff, int rBytes, Arrived *a, struct timeval *now_tv);
// The same for a datagram known only by its IPv4 sender, as a test or a
// fuzz target hands one in: sent to no address in particular, TOS 0, read
// from the link's own socket.
void receiveDatagram(Link *l, char *rBuff, int rBytes, struct sockaddr_in *readAddr,
                     struct timeval *now_tv);

// Arrival times come from the kernel's stamp on each datagram; off, from the
// clock read after the read (a test that drives a clock of its own).
extern bool kernelArrivalTimes;

// Asks the kernel for arrival stamps, drop counts, each datagram's local
// address and header byte, and buffers sized for the link's highest rate on
// the sockets of a run.
void prepareSockets(int readfd, int writfd);
// The same for one flow's socket, with a smaller receive buffer: a flow's
// replies are a share of the link's.
void prepareFlowSocket(int fd);

// A trace line of link l: its mark, then the text.
void tracef(Link *l, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The queue's refusals and the failed sends of a flood still unsaid, said
// now (end of run).
void sayFloodRefusals(Link *l);
// A log line for every datagram still buffered at the end of the run.
void logUnsent(Link *l);

// Output to standard output that failed: said once on standard error; the
// run goes on and ends with status 255.
void checkOutput();
bool outputFailed();

// The whole program; main only calls it.
int tarvicMain(int argc, char **argv);
Notify_value termHandler(Notify_client client, int sig, Notify_signal_mode mode);
void printLinkBlock(Link *l);
void printLinkReport(Link *l, const char *heading);

// Read slots that hold any datagram whole, for a link in the queue model;
// false when there is no memory for them.
bool prepareWholeReads();
// Asks the socket for coalesced reads (UDP_GRO) where the kernel has them,
// with the 64 KiB slots they need; nothing changes where it has not.
void readCoalesced(int fd);

// Datagrams and bytes still in a link's buffer.
uint64_t bufferedPackets(Link *l);

#endif
