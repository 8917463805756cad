// The link emulator's own state and private operations. Only the module and
// its tests include this header.
#ifndef TARVIC_TARVIC_INTERNAL_H
#define TARVIC_TARVIC_INTERNAL_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include "queue.h"
#include "tarvic.h"

extern int debug;       // -z: trace option values and departure arithmetic
extern uint32_t rUdpC;  // bytes accepted, modulo 2^32; keys the send timers
extern uint32_t sUdpC;  // bytes sent, modulo 2^32
extern UdpQueue uq;
extern Statistics g_stat;
extern float gilOverAllLoss;  // two-state model: loss after no loss
extern long idum;             // seed word handed to the deviates; never used

int checkHost(struct sockaddr_in *sockAddr, struct in_addr *ip, in_port_t port);
int incQUsed(int *qUsed, int bytes, int qBufSize);
QItems *assembleItem(char *rBuff, int rBytes);
void calcDepTime(struct timeval *dept_tv, int bytes, uint32_t speed, struct timeval *delay_tv,
                 struct timeval *now_tv);
struct timeval *createjitter(struct timeval *jitter_tv, struct timeval *delay_tv, int jRate);

void disAssembleItem(char *wBuff, int *wBytes, QItems *qItem);
int isPacketLoss(Queue *queue, int randomLoss);
int decQUsed(int *qUsed, int bytes, int qBufSize);
int isBitError(char *wBuff, int wBytes, int bitError);
int isOutOfOrder(Queue *queue, int outOfOrder);

#endif
