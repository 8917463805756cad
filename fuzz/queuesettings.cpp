// The texts of --queue, --max-memory and --rate, each input given to all
// three parsers: none crashes or changes the text; a refusal gives a
// one-line reason and leaves the record alone; what is accepted lies within
// the bounds and parses back from its own canonical text to the same value.
#include <string.h>

#include <string>

#include "fuzzsupport.h"
#include "queuesettings.h"
#include "rate.h"

namespace {

bool oneLine(const std::string &why) {
    return !why.empty() && why.find('\n') == std::string::npos;
}

// Compares field by field, not with memcmp, because the two records start from different bytes and
// may differ in padding or in unused parameter slots. Parameters must also stand in the same
// order.
bool sameSettings(const QueueSettings &a, const QueueSettings &b) {
    if (a.kind != b.kind || a.limitBytes != b.limitBytes || a.limitPackets != b.limitPackets ||
        a.paramCount != b.paramCount) {
        return false;
    }
    for (int i = 0; i < a.paramCount; ++i) {
        if (strcmp(a.params[i].name, b.params[i].name) != 0 ||
            a.params[i].value != b.params[i].value) {
            return false;
        }
    }
    return true;
}

void checkQueueSettings(fuzzsupport::Text &text) {
    QueueSettings settings;
    // Fills every byte, padding included, so that the memcmp after a refusal sees any write that
    // changes a byte. The copy is made with memcpy because plain assignment need not carry padding
    // over.
    memset(&settings, 0x5a, sizeof settings);
    QueueSettings before;
    memcpy(&before, &settings, sizeof settings);
    std::string why;
    const int result = parseQueueSettings(text.get(), &settings, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(oneLine(why));
        FUZZ_CHECK(memcmp(&settings, &before, sizeof settings) == 0);
        return;
    }
    FUZZ_CHECK(settings.kind == QueueKind::DropTail || settings.kind == QueueKind::DropHead ||
               settings.kind == QueueKind::CoDel || settings.kind == QueueKind::Pie);
    // Only the AQM kinds take parameters; the plain drop queues must end with a count of 0.
    FUZZ_CHECK(queueKindIsAqm(settings.kind) || settings.paramCount == 0);
    // A limit of 0 means that one is not set, and at least one of the two has to be.
    FUZZ_CHECK(settings.limitBytes != 0 || settings.limitPackets != 0);
    FUZZ_CHECK(settings.limitBytes <= kQueueMaxBytes);
    FUZZ_CHECK(settings.limitPackets <= kQueueMaxPackets);
    FUZZ_CHECK(settings.paramCount >= 0 && settings.paramCount <= QUEUE_MAX_PARAMS);
    const std::string canonical = queueSettingsText(settings);
    QueueSettings again{};
    // The second record starts zeroed, not filled, so its value has to come from the canonical
    // text. Printing it again must give the same text.
    FUZZ_CHECK(parseQueueSettings(canonical.c_str(), &again, &why) == 0);
    FUZZ_CHECK(sameSettings(settings, again));
    FUZZ_CHECK(queueSettingsText(again) == canonical);
}

void checkMemorySize(fuzzsupport::Text &text) {
    const uint64_t before = 0x5a5a5a5a5a5a5a5aULL;
    uint64_t bytes = before;
    std::string why;
    const int result = parseMemorySize(text.get(), &bytes, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(oneLine(why));
        // The fill value matters only here: an accepted size is free to equal it.
        FUZZ_CHECK(bytes == before);
        return;
    }
    FUZZ_CHECK(bytes > 0);
    uint64_t again = 0;
    // Written back as plain decimal with no unit, which must read as bytes: 1048576 goes out as
    // "1048576" and comes back as 1048576.
    FUZZ_CHECK(parseMemorySize(std::to_string(bytes).c_str(), &again, &why) == 0);
    FUZZ_CHECK(again == bytes);
}

void checkRate(fuzzsupport::Text &text) {
    Rate rate;
    memset(&rate, 0x5a, sizeof rate);
    Rate before;
    memcpy(&before, &rate, sizeof rate);
    std::string why;
    const int result = parseRate(text.get(), &rate, &why);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(oneLine(why));
        FUZZ_CHECK(memcmp(&rate, &before, sizeof rate) == 0);
        return;
    }
    FUZZ_CHECK(rate.millibitsPerSecond >= kRateMinMillibits);
    FUZZ_CHECK(rate.millibitsPerSecond <= kRateMaxMillibits);
    // The rate keeps the user's own spelling character for character, and the display begins with
    // it, whatever it adds after.
    FUZZ_CHECK(strcmp(rate.written, text.get()) == 0);
    FUZZ_CHECK(rateDisplay(rate).compare(0, strlen(rate.written), rate.written) == 0);
    // Bits per second with their millibits are an exact form of the rate.
    const std::string bits = bitsPerSecondText(rate.millibitsPerSecond) + "bit";
    Rate again{};
    FUZZ_CHECK(parseRate(bits.c_str(), &again, &why) == 0);
    FUZZ_CHECK(again.millibitsPerSecond == rate.millibitsPerSecond);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Text text(data, size);
    // A refusal ends only that parser's check, so the next still gets the same text. The single
    // test at the end covers all three, since none of them restores the text.
    checkQueueSettings(text);
    checkMemorySize(text);
    checkRate(text);
    FUZZ_CHECK(text.unchanged());
    return 0;
}
