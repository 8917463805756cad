// The link emulator: settings, relay state, statistics and the operations
// that take a run from its command line to its exit status.
#ifndef TARVIC_TARVIC_H
#define TARVIC_TARVIC_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include "notify.h"
#include "queue.h"

// The settings of the run: defaults, then the command line; read-only once
// the run has started. Ports and addresses in network byte order.
typedef struct options_s {
    char argv0[255];  // the program's name, for error lines and usage
    in_port_t readPort;
    in_port_t writPort;
    struct in_addr srceHostIpN;  // the only host whose datagrams are accepted
    in_port_t srceHostPort;      // the only source port accepted; 0: any
    struct in_addr destHostIpN;
    in_port_t destHostPort;
    uint32_t speed;  // emulated link, kb/s
    int ether;       // Ethernet, kb/s: 10000, 100000 or 1000000
    struct timeval delay;
    int inQBufSize;       // bytes
    int bitError;         // bits per 100000 bits
    int randomLoss;       // percent
    float gilCondLoss;    // loss after a loss (two-state model)
    float gilUncondLoss;  // long-run loss fraction (two-state model)
    int outOfOrder;       // percent
    int jitter;           // percent of delay
    int calcMode;         // 0: link time counted from the previous datagram's end; 1: from arrival
    int verbose;
} Options;

// The relay: sockets, buffered datagrams and the byte budget.
typedef struct udpqueue_s {
    Options *o;
    int readfd;
    int writfd;
    Queue *queue;
    int qBufSize;
    int qUsed;  // bytes now buffered, 0..qBufSize between handlers
} UdpQueue;

typedef struct statistics_s {
    struct timeval startime;         // first datagram accepted
    struct timeval lasttime;         // last datagram sent
    struct timeval prvRcv_tv;        // previous arrival in the rate measurement
    struct timeval prvIntervled_tv;  // end of the previous datagram's time on the link
    uint32_t minSp;                  // bits per second
    uint32_t maxSp;
    int rPacket;
    int sPacket;
    int rejPack;
    int rejBytes;
    int congPack;
    int congBytes;
    int randomLoss;
    int biterror;
    int outOfOrder;
    int sendFailed;  // datagrams whose sendto() failed: neither sent nor lost
    int sendFailedBytes;
} Statistics;

int initOptions(Options *o, char *argv0);
void initStat();

int parseCmdLine(Options *o, int argc, char **argv);
int getPorts(in_port_t *readPort, in_port_t *writePort, char *optarg);
int getHost(struct in_addr *hostIpN, in_port_t *hostPort, char *optarg);
int getSec(struct timeval *s, char *optarg, long maxSec);
int getEther(int *ether, char *optarg);
void usage(char *argv0);

int init(Options *options);
int destroy();
void flushQueue();
Notify_value stdinHandler(Notify_client client, int dummyfd);
Notify_value sigHandler(Notify_client client, int sig, Notify_signal_mode mode);

Notify_value readHandler(Notify_client client, int dummyfd);
Notify_value sendHandler(Notify_client client);

int printTitle(Options *options);
int printStatistics();

#endif
