// The netem argument list and the distribution table text, each input given
// to both: no crash, and the text as it was; a refusal gives a one-line
// reason and leaves the record alone; accepted settings lie within their
// bounds, their banner text parses back to the same record, and the models
// they name step and give their formulas without a fault; an accepted table
// holds values in range that draw within int64_t at any mu and sigma.
#include <math.h>
#include <string.h>

#include <string>

#include "disttable.h"
#include "fuzzsupport.h"
#include "netem.h"
#include "netemmodels.h"

namespace {

bool oneLine(const std::string &why) {
    return !why.empty() && why.find('\n') == std::string::npos;
}

bool chanceInRange(const NetemChance &c) {
    return c.probability <= kNetemCertain && c.correlation <= kNetemCertain;
}

bool timeInRange(int64_t ns) {
    return ns >= 0 && ns <= kNetemMaxTimeNs;
}

// Drops the comma and keeps the space, so "a, b" becomes "a b"; a comma with no space after it
// stays. Each pass removes one character, which ends the loop.
std::string withoutCommas(std::string text) {
    for (size_t at; (at = text.find(", ")) != std::string::npos;) {
        text.erase(at, 1);
    }
    return text;
}

// A few uniforms from the input, so that the models step through states the
// input chooses.
uint32_t uniformAt(const uint8_t *data, size_t size, size_t i) {
    // The start value depends on i, so an empty input still gives a different number for each
    // small index.
    uint32_t u = 0x9e3779b9u * static_cast<uint32_t>(i + 1);
    // Testing size here keeps the modulo below from dividing by zero. A short input wraps round:
    // with size 3 and i = 1, offsets 4 to 7 read bytes 1, 2, 0 and 1. The rotation by 8 puts each
    // of the four bytes read into its own byte of u.
    for (size_t k = 0; k < 4 && size > 0; ++k) {
        u = (u << 8 | u >> 24) ^ data[(i * 4 + k) % size];
    }
    return u;
}

// Expects settings that have passed the bounds in checkNetem. Both loss models are run whichever
// kind was chosen, so one the text never named must work as well.
void checkModels(const NetemSettings &s, const uint8_t *data, size_t size) {
    const double rates[] = {netemStateLossRate(s.loss.state), netemGeLossRate(s.loss.ge)};
    for (double r : rates) {
        // The small excess over 1 allows for rounding in double; NaN fails the first comparison.
        FUZZ_CHECK(r >= 0 && r <= 1 + 1e-12);
    }
    const double bursts[] = {netemStateMeanBurst(s.loss.state), netemGeMeanBurst(s.loss.ge)};
    for (double b : bursts) {
        // Infinity passes, as a mean burst has no upper bound here.
        FUZZ_CHECK(!isnan(b) && b >= 0);
    }
    // Declared outside the loop, so that each step goes on from the state the last one left.
    NetemStateChain state;
    NetemGeChain ge;
    NetemCorrelated series;
    for (size_t i = 0; i < 16; ++i) {
        const uint32_t u = uniformAt(data, size, i);
        const bool lost = netemStateStep(s.loss.state, &state, u);
        FUZZ_CHECK(state.state >= 1 && state.state <= 4);
        // States 3 and 4 lose the packet, 1 and 2 let it through.
        FUZZ_CHECK(lost == (state.state >= 3));
        // The results of these two steps are dropped: they run so that a fault inside them shows.
        // The complement serves as the second uniform.
        netemGeStep(s.loss.ge, &ge, u, ~u);
        netemChanceEvent(&series, u, s.loss.random);
        // The draw may go below zero when the jitter exceeds the time: 2 and 5 allow -3 to 7.
        // Without jitter it must equal the time.
        const int64_t d = uniformDraw(s.delay.timeNs, s.delay.jitterNs, u);
        FUZZ_CHECK(d >= s.delay.timeNs - s.delay.jitterNs);
        FUZZ_CHECK(d <= s.delay.timeNs + s.delay.jitterNs);
    }
}

void checkNetem(fuzzsupport::Text &text, const uint8_t *data, size_t size) {
    NetemSettings settings;
    // Marks set by hand, so that a refusal which cleared or overwrote these fields fails the
    // comparison with before.
    settings.limitPackets = 7;
    settings.delay.distribution = "sentinel";
    const NetemSettings before = settings;
    std::string why;
    const int result = parseNetem(text.get(), &settings, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(oneLine(why));
        FUZZ_CHECK(netemSettingsEqual(settings, before));
        return;
    }
    FUZZ_CHECK(settings.limitPackets >= 1);
    FUZZ_CHECK(timeInRange(settings.delay.timeNs) && timeInRange(settings.delay.jitterNs));
    // The settings lean on each other in a chain: a distribution needs jitter, and jitter needs a
    // delay.
    FUZZ_CHECK(settings.delay.jitterNs == 0 || settings.delay.timeNs > 0);
    FUZZ_CHECK(settings.delay.distribution.empty() || settings.delay.jitterNs > 0);
    FUZZ_CHECK(settings.delay.correlation <= kNetemCertain);
    FUZZ_CHECK(chanceInRange(settings.loss.random) && chanceInRange(settings.duplicate) &&
               chanceInRange(settings.corrupt) && chanceInRange(settings.reorder.chance));
    const NetemStateModel &m = settings.loss.state;
    // Each pair is bounded as a sum because one uniform decides the whole step: 60% and 60% are
    // fine apart but not together.
    FUZZ_CHECK(m.p13 + m.p14 <= kNetemCertain && m.p31 + m.p32 <= kNetemCertain);
    FUZZ_CHECK(m.p23 <= kNetemCertain);
    const NetemGeModel &g = settings.loss.ge;
    FUZZ_CHECK(g.p <= kNetemCertain && g.r <= kNetemCertain && g.oneMinusH <= kNetemCertain &&
               g.oneMinusK <= kNetemCertain);
    FUZZ_CHECK(!settings.loss.ecn || settings.loss.kind != NetemLossKind::None);
    FUZZ_CHECK(!(settings.reorder.chance.probability != 0 && settings.delay.timeNs == 0));
    const NetemSlot &slot = settings.slot;
    FUZZ_CHECK(timeInRange(slot.minNs) && timeInRange(slot.maxNs) && slot.minNs <= slot.maxNs);
    // A fixed slot may have a minimum of 0 but not a maximum of 0; a distribution slot needs its
    // own delay and jitter instead.
    FUZZ_CHECK(slot.kind != NetemSlotKind::Fixed || slot.maxNs > 0);
    FUZZ_CHECK(slot.kind != NetemSlotKind::Distribution || (slot.delayNs > 0 && slot.jitterNs > 0));
    const std::string banner = netemSettingsText(settings);
    FUZZ_CHECK(!banner.empty() && banner.find('\n') == std::string::npos);
    NetemSettings again;
    FUZZ_CHECK(parseNetem(withoutCommas(banner).c_str(), &again, &why) == 0);
    FUZZ_CHECK(netemSettingsEqual(again, settings));
    // Comparing the text as well makes the banner a fixed point: reading it and printing it again
    // changes nothing.
    FUZZ_CHECK(netemSettingsText(again) == banner);
    checkModels(settings, data, size);
}

// Takes the raw bytes and their count, not the Text, so a NUL inside the input reaches this parser
// instead of ending it.
void checkDistText(const uint8_t *data, size_t size) {
    DistTable table;
    // Three known values, so that a refusal which emptied or refilled the table is noticed.
    table.values = {1, 2, 3};
    std::string why;
    const int result = parseDistText(reinterpret_cast<const char *>(data), size, &table, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(oneLine(why));
        FUZZ_CHECK(table.values.size() == 3 && table.values[0] == 1);
        return;
    }
    FUZZ_CHECK(!table.values.empty() && table.values.size() <= kDistMaxValues);
    NetemCorrelated series;
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t u = uniformAt(data, size, i);
        // Bit 0 of i picks the extreme of mu and bit 1 the sign of sigma, so eight rounds meet
        // each of the four pairs twice. The two draws at these extremes are made for their
        // arithmetic alone, and their results are dropped.
        const int64_t mu = (i & 1) ? INT64_MAX : INT64_MIN;
        const int64_t sigma = (i & 2) ? kNetemMaxTimeNs : -kNetemMaxTimeNs;
        distDraw(table, mu, sigma, u);
        distDrawCorrelated(table, mu, sigma, &series, u, kNetemCertain / 2);
        // A modest mu and sigma stay within the table's reach.
        const int64_t d = distDraw(table, 0, kDistScale, u);
        FUZZ_CHECK(d >= kDistMinValue && d <= kDistMaxValue);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text text(data, size);
    checkNetem(text, data, size);
    checkDistText(data, size);
    FUZZ_CHECK(text.unchanged());
    return 0;
}
