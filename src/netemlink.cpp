#include "netemlink.h"

#include <inttypes.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "disttable.h"
#include "queue.h"
#include "randmath.h"
#include "tarvic.h"
#include "units.h"

namespace {

// ---------------------------------------------------------------------------
// The tables, read once a run for each name

struct KeptTable {
    std::string name;
    DistTable table;
};

std::vector<std::unique_ptr<KeptTable>> keptTables;

bool namesTable(const std::string &name) {
    return !name.empty() && name != "uniform";
}

const DistTable *tableNamed(const std::string &name) {
    for (const std::unique_ptr<KeptTable> &k : keptTables) {
        if (k->name == name) {
            return &k->table;
        }
    }
    return nullptr;
}

// -d's bound, and the microsecond every delay of tarvic is kept to.
const int64_t kLongestNs = 11000000000LL;

bool fitsTarvicTime(int64_t ns, const char *what, std::string *why) {
    if (ns % 1000 != 0) {
        *why = std::string("the ") + what + " is finer than a microsecond, which tarvic keeps it to";
        return false;
    }
    if (ns >= kLongestNs) {
        *why = std::string("the ") + what + " is below 11s, as -d takes it";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Each link's models

struct NetemLinkState {
    const NetemSettings *applied;  // the settings the models below were started for
    const DistTable *table;        // their distribution; null: even
    NetemCorrelated delay;
    NetemCorrelated loss;
    NetemCorrelated duplicate;
    NetemCorrelated corrupt;
    NetemCorrelated reorder;
    NetemStateChain state;
    NetemGeChain ge;
    uint32_t sinceAtOnce;  // datagrams delayed since the last one sent at once
    NetemCounts counts;
};

NetemLinkState states[2];

// A seed of netem's own for each link, apart for the two directions.
unsigned linkSeed(uint64_t seed, int index) {
    uint64_t x = (seed ^ (seed >> 32)) * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(index);
    x ^= x >> 31;
    return static_cast<unsigned>(x ^ (x >> 32));
}

// The models start afresh with other settings (by set, a schedule or the
// return link's words), as netem starts its own afresh when changed; equal
// settings are kept once, so the same line again changes nothing.
NetemLinkState *current(Link *l) {
    NetemLinkState *s = &states[l->index];
    const NetemSettings *n = l->uq.o->netem;
    if (s->applied == n) {
        return s;
    }
    NetemCounts kept = s->counts;
    *s = NetemLinkState();
    s->counts = kept;
    s->applied = n;
    if (n != nullptr) {
        s->table = namesTable(n->delay.distribution) ? tableNamed(n->delay.distribution) : nullptr;
        if (n->seedGiven) {
            randStreamSeed(&l->sendDraws, linkSeed(n->seed, l->index));
        }
    }
    return s;
}

// 32 bits from two 31-bit draws: the chances are fixed point in 2^32.
uint32_t uniform32(RandStream *draws) {
    uint32_t high = static_cast<uint32_t>(randNext(draws));
    uint32_t low = static_cast<uint32_t>(randNext(draws));
    return (high << 1) | (low >> 30);
}

bool chanceOn(const NetemChance &c) {
    return c.probability != 0;
}

// Parts of 10^9, the nearest to the fixed-point chance.
uint32_t partsPerBillion(uint64_t chance) {
    return static_cast<uint32_t>((chance * kPercentWhole + kNetemCertain / 2) >> 32);
}

// The header byte's two ECN bits: 00 is Not-ECT, anything else may be marked.
bool ecnCapable(unsigned char tos) {
    return (tos & 3) != 0;
}

// ---------------------------------------------------------------------------
// The buffer model's queue

void unlinkNewest(Queue *q) {
    QueueNode *n = q->root;
    q->root = n->next;
    if (q->root != nullptr) {
        q->root->prev = nullptr;
    } else {
        q->last = nullptr;
    }
}

// n goes just newer than older; older null puts it oldest.
void insertNewerThan(Queue *q, QueueNode *n, QueueNode *older) {
    n->next = older;
    if (older == nullptr) {
        n->prev = q->last;
        if (q->last != nullptr) {
            q->last->next = n;
        } else {
            q->root = n;
        }
        q->last = n;
        return;
    }
    n->prev = older->prev;
    if (older->prev != nullptr) {
        older->prev->next = n;
    } else {
        q->root = n;
    }
    older->prev = n;
}

bool leavesLater(const QueueNode *a, const QueueNode *b) {
    return timercmp(&a->items->departure, &b->items->departure, >);
}

}  // namespace

namespace {

std::vector<std::unique_ptr<NetemSettings>> keptSettings;

}  // namespace

const NetemSettings *keptNetemSettings(const NetemSettings &s) {
    for (const std::unique_ptr<NetemSettings> &k : keptSettings) {
        // An explicit limit puts the link in the queue model, where an
        // equal line without one does not.
        if (netemSettingsEqual(*k, s) && k->limitGiven == s.limitGiven) {
            return k.get();
        }
    }
    keptSettings.push_back(std::make_unique<NetemSettings>(s));
    return keptSettings.back().get();
}

bool netemTableReady(const NetemSettings &s, std::string *why) {
    if (!fitsTarvicTime(s.delay.timeNs, "delay", why) ||
        !fitsTarvicTime(s.delay.jitterNs, "jitter", why)) {
        return false;
    }
    const std::string &name = s.delay.distribution;
    if (!namesTable(name) || tableNamed(name) != nullptr) {
        return true;
    }
    auto kept = std::make_unique<KeptTable>();
    kept->name = name;
    if (loadDistTable(name, &kept->table, why) != 0) {
        return false;
    }
    keptTables.push_back(std::move(kept));
    return true;
}

void applyNetemSettings(Options *o) {
    const NetemSettings &n = *o->netem;
    int64_t delayUs = n.delay.timeNs / 1000;
    o->delay.tv_sec = static_cast<time_t>(delayUs / 1000000);
    o->delay.tv_usec = static_cast<suseconds_t>(delayUs % 1000000);
    o->jitterUs = n.delay.jitterNs / 1000;
    o->jitter = 0;
    // netem sets its loss whole: none when the line has none.
    o->randomLoss = 0;
    o->lossFineGiven = true;
    o->lossFine = n.loss.kind == NetemLossKind::Random ? partsPerBillion(n.loss.random.probability)
                                                       : 0;
    o->netemLossHolds = true;
}

void netemFollowSettings(Link *l) {
    current(l);
}

bool netemLossOn(const Options *o) {
    if (o->netem == nullptr || !o->netemLossHolds) {
        return false;
    }
    const NetemLoss &loss = o->netem->loss;
    return loss.kind == NetemLossKind::State || loss.kind == NetemLossKind::GeModel ||
           (loss.kind == NetemLossKind::Random && loss.random.correlation != 0);
}

bool netemLoss(Link *l, Item *item) {
    NetemLinkState *s = current(l);
    const NetemLoss &loss = l->uq.o->netem->loss;
    bool lost = false;
    switch (loss.kind) {
        case NetemLossKind::Random:
            lost = netemChanceEvent(&s->loss, uniform32(&l->sendDraws), loss.random);
            break;
        case NetemLossKind::State:
            lost = netemStateStep(loss.state, &s->state, uniform32(&l->sendDraws));
            break;
        case NetemLossKind::GeModel: {
            uint32_t move = uniform32(&l->sendDraws);
            lost = netemGeStep(loss.ge, &s->ge, move, uniform32(&l->sendDraws));
            break;
        }
        case NetemLossKind::None:
            break;
    }
    item->netemLoss = lost ? static_cast<unsigned char>(loss.kind) : 0;
    return lost;
}

bool netemOneSurvives(Link *l, Item *item, bool lost) {
    item->netemMarked = false;
    item->netemDuplicate = false;
    const Options *o = l->uq.o;
    if (o->netem == nullptr) {
        return lost;
    }
    NetemLinkState *s = current(l);
    const NetemSettings &n = *o->netem;
    bool copy = chanceOn(n.duplicate) &&
                netemChanceEvent(&s->duplicate, uniform32(&l->sendDraws), n.duplicate);
    if (lost && n.loss.ecn && o->netemLossHolds && ecnCapable(l->arrivingTos)) {
        item->netemMarked = true;
        lost = false;
    } else if (lost && copy) {
        // One of the two was lost: the datagram goes, without its copy.
        lost = false;
        copy = false;
    }
    item->netemDuplicate = copy;
    return lost;
}

void netemLaterDraws(Link *l, Item *item) {
    item->netemBit = -1;
    item->netemAtOnce = false;
    const Options *o = l->uq.o;
    if (o->netem == nullptr || item->lost) {
        return;
    }
    NetemLinkState *s = current(l);
    const NetemSettings &n = *o->netem;
    if (chanceOn(n.corrupt) && netemChanceEvent(&s->corrupt, uniform32(&l->sendDraws), n.corrupt) &&
        item->bytes > 0) {
        uint64_t bits = static_cast<uint64_t>(item->bytes) * 8;
        item->netemBit = static_cast<int32_t>((bits * uniform32(&l->sendDraws)) >> 32);
    }
    if (!chanceOn(n.reorder.chance)) {
        return;
    }
    // With a gap, gap - 1 datagrams are delayed before the chance is drawn;
    // one sent at once starts the count again.
    bool due = n.reorder.gap == 0 || s->sinceAtOnce + 1 >= n.reorder.gap;
    if (due && netemChanceEvent(&s->reorder, uniform32(&l->sendDraws), n.reorder.chance)) {
        item->netemAtOnce = true;
        item->moved = true;
        s->sinceAtOnce = 0;
        s->counts.sentAtOnce += 1;
    } else {
        s->sinceAtOnce += 1;
    }
}

bool netemDelayOn(const Options *o) {
    if (o->netem == nullptr || o->jitter != 0 || o->jitterUs == 0) {
        return false;
    }
    return namesTable(o->netem->delay.distribution) || o->netem->delay.correlation != 0;
}

int64_t netemDelayUs(Link *l, int64_t delayUs, int64_t jitterUs) {
    NetemLinkState *s = current(l);
    const uint64_t rho = l->uq.o->netem->delay.correlation;
    const int64_t mu = delayUs * 1000;
    const int64_t sigma = jitterUs * 1000;
    uint32_t u = uniform32(&l->receiveDraws);
    int64_t ns = s->table != nullptr
                     ? distDrawCorrelated(*s->table, mu, sigma, &s->delay, u, rho)
                     : uniformDraw(mu, sigma, netemCorrelatedUniform(&s->delay, u, rho));
    return ns > 0 ? ns / 1000 : 0;
}

void placeNewestByDeparture(Queue *q) {
    QueueNode *n = q->root;
    if (n == nullptr || n->next == nullptr || !leavesLater(n->next, n)) {
        return;
    }
    unlinkNewest(q);
    QueueNode *older = q->root;
    while (older != nullptr && leavesLater(older, n)) {
        older = older->next;
    }
    insertNewerThan(q, n, older);
}

void placeNewestAtOnce(Queue *q) {
    QueueNode *n = q->root;
    if (n == nullptr) {
        return;
    }
    // The first, from the oldest, that would leave after it: it goes just
    // before that one, so nothing ahead of it holds it back.
    QueueNode *x = q->last;
    while (x != n && !leavesLater(x, n)) {
        x = x->prev;
    }
    if (x == n) {
        return;
    }
    QueueNode *older = x->next;
    unlinkNewest(q);
    insertNewerThan(q, n, older);
}

bool netemCorrupt(Link *l, Item *meta, char *data, int bytes) {
    if (meta->netemBit < 0 || static_cast<int64_t>(meta->netemBit) >= int64_t(bytes) * 8) {
        return false;
    }
    data[meta->netemBit / 8] = static_cast<char>(data[meta->netemBit / 8] ^ (1 << (meta->netemBit % 8)));
    states[l->index].counts.corrupted += 1;
    return true;
}

void netemMark(Link *l, Item *meta) {
    if (meta->netemMarked) {
        meta->tos = static_cast<unsigned char>(meta->tos | 3);
        states[l->index].counts.ecnMarked += 1;
    }
}

void countNetemDuplicate(Link *l) {
    states[l->index].counts.duplicated += 1;
}

NetemCounts netemCountsOf(const Link *l) {
    return states[l->index].counts;
}

void printNetemSettings(const Options *o) {
    if (o->netem != nullptr) {
        printf("    Netem             : %s\n", netemSettingsText(*o->netem).c_str());
    }
}

namespace {

// Which of the counts a link shows: those its settings turn on, and any
// that counted (settings changed since).
struct Shown {
    bool duplicated, corrupted, ecnMarked, sentAtOnce;
};

Shown shownOf(const Link *l, const NetemCounts &c) {
    const NetemSettings *n = l->uq.o != nullptr ? l->uq.o->netem : nullptr;
    Shown s;
    s.duplicated = c.duplicated != 0 || (n != nullptr && chanceOn(n->duplicate));
    s.corrupted = c.corrupted != 0 || (n != nullptr && chanceOn(n->corrupt));
    s.ecnMarked = c.ecnMarked != 0 || (n != nullptr && n->loss.ecn);
    s.sentAtOnce = c.sentAtOnce != 0 || (n != nullptr && chanceOn(n->reorder.chance));
    return s;
}

}  // namespace

void printNetemCounts(const Link *l) {
    NetemCounts c = netemCountsOf(l);
    Shown s = shownOf(l, c);
    if (!s.duplicated && !s.corrupted && !s.ecnMarked && !s.sentAtOnce) {
        return;
    }
    printf("Netem:\n");
    if (s.duplicated) {
        printf("  duplicate: %" PRIu64 " copies sent\n", c.duplicated);
    }
    if (s.corrupted) {
        printf("  corrupt: %" PRIu64 " datagrams with a bit flipped\n", c.corrupted);
    }
    if (s.ecnMarked) {
        printf("  ecn: %" PRIu64 " datagrams marked CE instead of lost\n", c.ecnMarked);
    }
    if (s.sentAtOnce) {
        printf("  reorder: %" PRIu64 " datagrams sent at once\n", c.sentAtOnce);
    }
}

nlohmann::json netemCountsJson(const Link *l) {
    NetemCounts c = netemCountsOf(l);
    Shown s = shownOf(l, c);
    nlohmann::json j;
    if (s.duplicated) {
        j["duplicated"] = c.duplicated;
    }
    if (s.corrupted) {
        j["corrupted"] = c.corrupted;
    }
    if (s.ecnMarked) {
        j["ecn_marked"] = c.ecnMarked;
    }
    if (s.sentAtOnce) {
        j["sent_at_once"] = c.sentAtOnce;
    }
    return j;
}

const char *jitterOrderText(const Options *o) {
    bool jitterOn = o->jitter != 0 || o->jitterUs != 0;
    bool newOptions =
        o->netem != nullptr || o->jitterReorders || (o->jitterUs != 0 && o->jitter == 0);
    if (!jitterOn || !newOptions) {
        return "";
    }
    return o->jitterReorders ? ", may reorder" : ", order kept";
}
