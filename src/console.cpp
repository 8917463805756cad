// The commands that change a link while the run goes on, typed on the
// console or read from a schedule file: stats, show, set, down and up.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "baselib.h"
#include "clock.h"
#include "multimer.h"
#include "notify.h"
#include "tarvic.h"
#include "tarvic_internal.h"

// ---------------------------------------------------------------------------
// Commands

static const char *programName() {
    return uq.o != nullptr ? uq.o->argv0 : "tarvic";
}

// The first word of text and where the rest begins, blanks skipped.
static std::string firstWord(const char *text, const char **rest) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    const char *end = text;
    while (*end != '\0' && *end != ' ' && *end != '\t') {
        ++end;
    }
    *rest = end;
    while (**rest == ' ' || **rest == '\t') {
        ++*rest;
    }
    return std::string(text, static_cast<size_t>(end - text));
}

static bool onlyBlanks(const char *text) {
    return text[strspn(text, " \t")] == '\0';
}

// The link a command names: "return" first picks the return link.
static Link *namedLink(const char **rest, bool *refused, const char *command, const char *from) {
    const char *after = *rest;
    if (firstWord(*rest, &after) == "return") {
        *rest = after;
        if (!returnOn) {
            fprintf(stderr, "%s: %s%s return: the return link is not on\n", programName(), from,
                    command);
            *refused = true;
            return nullptr;
        }
        return &retLink;
    }
    return &fwdLink;
}

// Applies changed settings to the link from the next datagram on. A smaller
// buffer drops nothing: what it holds stays, and new datagrams wait for room.
static void applySettings(Link *l, const Options *changed) {
    Options *o = l->uq.o;
    *o = *changed;
    if (l->uq.qUsed > o->inQBufSize && l->uq.qBufSize > l->heldCeiling) {
        l->heldCeiling = l->uq.qBufSize;
    }
    l->uq.qBufSize = o->inQBufSize;
    l->gilOverAllLoss = gilbertOverAll(o);
}

static bool setCommand(const char *rest, const char *from) {
    bool refused = false;
    Link *l = namedLink(&rest, &refused, "set", from);
    if (refused) {
        return true;
    }
    Options changed = *l->uq.o;
    char why[1100];
    if (parseLinkOptions(&changed, rest, why, sizeof why) != 0) {
        fprintf(stderr, "%s: %sset: %s\n", programName(), from, why);
        return true;
    }
    applySettings(l, &changed);
    if (l->uq.o->verbose != 0) {
        printf("!Link changed: %s: %s\n", l->name, rest);
    }
    return true;
}

static bool downUp(const char *rest, bool down, const char *from) {
    // "down" and "down return" only: any other word makes it no command.
    const char *after = rest;
    std::string target = firstWord(rest, &after);
    if (!onlyBlanks(rest) && !(target == "return" && onlyBlanks(after))) {
        return false;
    }
    bool refused = false;
    Link *l = namedLink(&rest, &refused, down ? "down" : "up", from);
    if (refused) {
        return true;
    }
    bool changes = l->down != down;
    if (down) {
        l->down = true;
    } else {
        linkUp(l);
    }
    if (l->uq.o->verbose != 0) {
        printf("!Link %s: %s%s\n", down ? "down" : "up", l->name,
               changes ? "" : " (it was already)");
    }
    return true;
}

static void showCommand() {
    printLinkBlock(&fwdLink);
    if (fwdLink.down) {
        printf("link is down\n\n");
    }
    if (returnOn) {
        printLinkBlock(&retLink);
        if (retLink.down) {
            printf("link is down\n\n");
        }
    }
}

static void statsCommand() {
    printLinkReport(&fwdLink, "--- Statistics so far (the run goes on) ---");
    if (returnOn) {
        printLinkReport(&retLink, "--- Statistics so far of the return link (the run goes on) ---");
    }
}

bool runCommand(const char *line, const char *from) {
    const char *rest = line;
    std::string word = firstWord(line, &rest);
    if (word == "set") {
        return setCommand(rest, from);
    }
    if ((word == "down" || word == "up")) {
        return downUp(rest, word == "down", from);
    }
    if (word == "stats" && onlyBlanks(rest)) {
        statsCommand();
        return true;
    }
    if (word == "show" && onlyBlanks(rest)) {
        showCommand();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Schedule

struct ScheduleEntry {
    long long atUs;  // from the moment the banner was printed
    std::string command;
};

static std::vector<ScheduleEntry> schedule;
static size_t nextEntry = 0;
static struct timeval scheduleStart;

// A time in seconds: a decimal number, fractions allowed, not negative.
static bool scheduleTime(const std::string &text, long long *us) {
    const char *s = text.c_str();
    if (*s < '0' || *s > '9') {
        if (!(*s == '.' && s[1] >= '0' && s[1] <= '9')) {
            return false;
        }
    }
    char *end = nullptr;
    errno = 0;
    double seconds = strtod(s, &end);
    // Plain decimals only: no exponent, no hexadecimal, nothing after.
    if (errno != 0 || *end != '\0' || strpbrk(s, "eExXpP") != nullptr || !isfinite(seconds) ||
        seconds > 1e9) {
        return false;
    }
    *us = llround(seconds * 1e6);
    return true;
}

// Whether a command would be taken, without doing it: what a bad line says.
static bool checkCommand(const char *command, const Options *forward, std::string *why) {
    const char *rest = command;
    std::string word = firstWord(command, &rest);
    if (word == "stats" || word == "down" || word == "up") {
        const char *after = rest;
        std::string target = firstWord(rest, &after);
        if (word == "stats" && !onlyBlanks(rest)) {
            *why = "nothing may follow \"stats\"";
            return false;
        }
        if (word != "stats" && !(onlyBlanks(rest) || (target == "return" && onlyBlanks(after)))) {
            *why = "nothing may follow \"" + word + "\" but \"return\"";
            return false;
        }
        if (target == "return" && !returnOn) {
            *why = "the return link is not on";
            return false;
        }
        return true;
    }
    if (word != "set") {
        *why = word.empty() ? "a command must follow the time"
                            : "unknown command \"" + word + "\" (set, down, up or stats)";
        return false;
    }
    const char *after = rest;
    Options scratch = *forward;
    if (firstWord(rest, &after) == "return") {
        if (!returnOn) {
            *why = "the return link is not on";
            return false;
        }
        scratch = retOptions;
        rest = after;
    }
    char reason[1100];
    if (parseLinkOptions(&scratch, rest, reason, sizeof reason) != 0) {
        *why = reason;
        return false;
    }
    return true;
}

int loadSchedule(const char *path, const Options *forward) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: --schedule=%s: %s\n", forward->argv0, path, strerror(errno));
        return -1;
    }
    schedule.clear();
    nextEntry = 0;
    char *line = nullptr;
    size_t room = 0;
    long number = 0;
    long long last = 0;
    int result = 0;
    errno = 0;
    ssize_t len;
    while ((len = getline(&line, &room, f)) >= 0) {
        ++number;
        std::string text(line, static_cast<size_t>(len));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const char *rest = text.c_str();
        std::string when = firstWord(text.c_str(), &rest);
        if (when.empty() || when[0] == '#') {
            continue;
        }
        long long us = 0;
        std::string why;
        if (strlen(text.c_str()) != text.size()) {
            why = "a NUL byte in the line";
        } else if (!scheduleTime(when, &us)) {
            why = "\"" + when + "\" is no time in seconds";
        } else if (us < last) {
            why = "the time goes back";
        } else {
            checkCommand(rest, forward, &why);
        }
        if (!why.empty()) {
            fprintf(stderr, "%s: %s:%ld: %s\n", forward->argv0, path, number, why.c_str());
            result = 1;
            break;
        }
        last = us;
        schedule.push_back(ScheduleEntry{us, rest});
    }
    if (result == 0 && ferror(f)) {
        fprintf(stderr, "%s: --schedule=%s: %s\n", forward->argv0, path, strerror(errno));
        result = -1;
    }
    free(line);
    fclose(f);
    if (result != 0) {
        schedule.clear();
    }
    return result;
}

static void armSchedule();

static Notify_value scheduleHandler(Notify_client client) {
    (void)client;
    struct timeval now;
    clockNow(&now);
    struct timeval since;
    subTimeval(&since, &now, &scheduleStart);
    long long elapsed = static_cast<long long>(since.tv_sec) * 1000000LL + since.tv_usec;
    while (nextEntry < schedule.size() && schedule[nextEntry].atUs <= elapsed) {
        // Its warnings were given when the file was read.
        optionWarnings = false;
        runCommand(schedule[nextEntry].command.c_str(), "schedule: ");
        optionWarnings = true;
        ++nextEntry;
    }
    armSchedule();
    return NOTIFY_DONE;
}

// One timer stands for the schedule: the one of its next change.
static void armSchedule() {
    if (nextEntry >= schedule.size()) {
        return;
    }
    long long us = schedule[nextEntry].atUs;
    struct timeval offset = {static_cast<time_t>(us / 1000000),
                             static_cast<suseconds_t>(us % 1000000)};
    struct timeval at;
    addTimeval(&at, &scheduleStart, &offset);
    timer_set(&at, scheduleHandler, SCHEDULE_KEY, 0);
}

void stopSchedule() {
    timer_set(nullptr, scheduleHandler, SCHEDULE_KEY, 0);
    nextEntry = schedule.size();
}

void startSchedule() {
    clockNow(&scheduleStart);
    nextEntry = 0;
    armSchedule();
}
