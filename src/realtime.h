// --realtime: the process runs under SCHED_FIFO at a low real-time
// priority, its memory locked, so that neither other processes nor page
// faults stand between a departure and its send.
#ifndef TARVIC_REALTIME_H
#define TARVIC_REALTIME_H

// Takes both; where the system does not permit one, says so in one line on
// standard error and leaves the process as it was. True when both took.
bool takeRealtime(const char *argv0);

#endif
