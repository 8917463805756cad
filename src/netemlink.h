// --netem on a link of either model: the settings that tarvic has already
// (delay, jitter, loss random, the seed) written onto its own, and the rest
// as small steps of the data path. Every decision of a datagram but its
// delay is drawn when it is accepted, from the link's send series in the
// order of arrival, so a seed replays it; the delay from the receive
// series, as every jitter is. Each step costs a compare when its setting is
// off.
#ifndef TARVIC_NETEMLINK_H
#define TARVIC_NETEMLINK_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

#include "netem.h"

struct options_s;
struct link_s;
struct item_s;
struct queue_s;

// Before the settings are taken: the distribution table they name is read
// (once a run for each name, kept); false with a line naming it when it
// cannot be.
bool netemTableReady(const NetemSettings &s, std::string *why);
// Settings kept for the run's life, as a table is: set and the schedule
// copy a link's settings by value, and a schedule's lines are read twice
// (checked, then done). Equal settings are kept once.
const NetemSettings *keptNetemSettings(const NetemSettings &s);
// After o->netem was set: the delay, the jitter and loss random written
// onto the link's own settings, as netem would set them all at once.
void applyNetemSettings(struct options_s *o);

// The first step of every datagram accepted: settings that changed since
// the last one start the models afresh, and netem's seed, when given,
// seeds the link's send series, which loss, corruption and every other
// draw of netem's come from.
void netemFollowSettings(struct link_s *l);

// Whether netem's own loss replaces the link's draws: loss state, loss
// gemodel, and loss random with a correlation. Then netemLoss draws it
// and notes on the item which model lost it.
bool netemLossOn(const struct options_s *o);
bool netemLoss(struct link_s *l, struct item_s *item);
// A loss drawn is undone as netem undoes it: with ecn, an ECN-capable
// datagram is marked CE instead; a datagram drawn for a duplicate loses
// its copy instead. The duplicate is drawn here. The result is the loss.
bool netemOneSurvives(struct link_s *l, struct item_s *item, bool lost);
// The bit corruption flips and whether the datagram is sent at once.
void netemLaterDraws(struct link_s *l, struct item_s *item);

// The delay with netem's jitter drawn, in microseconds, never below 0:
// true when netem's draw (a table, or a correlation) replaces the even
// --jitter draw.
bool netemDelayOn(const struct options_s *o);
int64_t netemDelayUs(struct link_s *l, int64_t delayUs, int64_t jitterUs);

// The buffer model keeps one queue in leaving order. The newest datagram is
// put in its place: by its departure among the later ones when each keeps
// its own delay (--jitter-reorders), ahead of every datagram leaving after
// it when netem sends it at once. Nodes are moved, none allocated.
void placeNewestByDeparture(struct queue_s *q);
void placeNewestAtOnce(struct queue_s *q);

// On the way out: the one bit flipped (true when it was), the CE mark set
// in the header byte.
bool netemCorrupt(struct link_s *l, struct item_s *meta, char *data, int bytes);
void netemMark(struct link_s *l, struct item_s *meta);
void countNetemDuplicate(struct link_s *l);

struct NetemCounts {
    uint64_t duplicated;
    uint64_t corrupted;
    uint64_t ecnMarked;
    uint64_t sentAtOnce;  // reorder: sent without the delay
};
NetemCounts netemCountsOf(const struct link_s *l);

// The banner's line of the settings, the report's lines and the report for
// machines' object, each only with --netem or when it counted anything.
void printNetemSettings(const struct options_s *o);
void printNetemCounts(const struct link_s *l);
nlohmann::json netemCountsJson(const struct link_s *l);
// ", order kept" or ", may reorder" after the jitter's banner line, only
// when --netem or --jitter gave the jitter; "" otherwise.
const char *jitterOrderText(const struct options_s *o);

#endif
