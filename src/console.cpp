// The console and the schedule file, and the one grammar of their commands:
// stats, show, help, set, down, up and the words that end the run.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "baselib.h"
#include "clock.h"
#include "command.h"
#include "flowpath.h"
#include "linklog.h"
#include "multimer.h"
#include "notify.h"
#include "tarvic.h"
#include "tarvic_internal.h"

// ---------------------------------------------------------------------------
// Commands

static const char *programName() {
    return fwdLink.uq.o != nullptr ? fwdLink.uq.o->argv0 : "tarvic";
}

// Blanks between words; a carriage return too, which a terminal program on
// another system may send before each newline.
static const char *const kBlanks = " \t\r";

// The first word of text and where the rest begins, blanks skipped.
static std::string firstWord(const char *text, const char **rest) {
    text += strspn(text, kBlanks);
    size_t len = strcspn(text, kBlanks);
    *rest = text + len + strspn(text + len, kBlanks);
    return std::string(text, len);
}

static bool onlyBlanks(const char *text) {
    return text[strspn(text, kBlanks)] == '\0';
}

// ---------------------------------------------------------------------------
// The grammar

static bool isEndWord(const std::string &word) {
    return word == "quit" || word == "q" || word == "stop" || word == "exit";
}

static CommandKind kindOf(const std::string &word) {
    static const struct {
        const char *word;
        CommandKind kind;
    } words[] = {{"stats", CommandKind::Stats}, {"show", CommandKind::Show},
                 {"help", CommandKind::Help},   {"set", CommandKind::Set},
                 {"down", CommandKind::Down},   {"up", CommandKind::Up},
                 {"flows", CommandKind::Flows}, {"rebind", CommandKind::Rebind},
                 {"blackhole", CommandKind::Blackhole}};
    for (const auto &w : words) {
        if (word == w.word) {
            return w.kind;
        }
    }
    return isEndWord(word) ? CommandKind::End : CommandKind::Unknown;
}

// "return" after set, down, up or blackhole names the return link.
static void readTarget(Command *c, const char **rest, const CommandLinks &links) {
    const char *after = *rest;
    if (firstWord(*rest, &after) != "return") {
        return;
    }
    *rest = after;
    c->onReturn = true;
    c->subject += " return";
    if (links.back == nullptr) {
        c->refusal = "the return link is not on";
    }
}

// The options of a set whose link is already named.
static void readSetOptions(Command *c, const char *rest, const CommandLinks &links) {
    c->options = rest;
    c->settings = c->onReturn ? *links.back : *links.forward;
    char why[1100];
    if (parseLinkOptions(&c->settings, rest, why, sizeof why) != 0) {
        // An option refused names the command alone, as the set line does.
        c->subject = "set";
        c->refusal = why;
        return;
    }
    // The two models hold a link's datagrams in records of their own: what
    // one holds cannot be handed to the other in the middle of a run.
    const Options *before = c->onReturn ? links.back : links.forward;
    if (c->settings.queueModel != before->queueModel) {
        c->refusal = "a link cannot change between the queue model and the buffer model while it runs";
    }
    std::string why2;
    if (c->refusal.empty() && before->queueModel &&
        !keepRunningKind(before->queue, &c->settings.queue, &why2)) {
        c->refusal = why2;
    }
}

static void readSet(Command *c, const char *rest, const CommandLinks &links) {
    readTarget(c, &rest, links);
    if (c->refusal.empty()) {
        readSetOptions(c, rest, links);
    }
}

Command setCommandFor(bool onReturn, const char *options, const CommandLinks &links) {
    Command c;
    c.kind = CommandKind::Set;
    c.word = "set";
    c.subject = onReturn ? "set return" : "set";
    c.onReturn = onReturn;
    if (onReturn && links.back == nullptr) {
        c.refusal = "the return link is not on";
        return c;
    }
    readSetOptions(&c, options, links);
    return c;
}

// flows stands alone; rebind may name one client. Both need the flows of a
// two-way run.
static void readFlowCommand(Command *c, const char *rest, const CommandLinks &links) {
    if (links.back == nullptr) {
        c->refusal = "there are flows only with --return";
        return;
    }
    const char *after = rest;
    std::string client = firstWord(rest, &after);
    if (client.empty()) {
        return;
    }
    if (c->kind == CommandKind::Flows || !onlyBlanks(after)) {
        c->refusal = c->kind == CommandKind::Flows ? "nothing may follow \"flows\""
                                                   : "rebind takes one client at most";
        return;
    }
    if (!parseClient(client.c_str(), &c->client)) {
        c->refusal = "not a client address with its port: " + client;
        return;
    }
    c->clientGiven = true;
}

Command parseCommand(const char *line, const CommandLinks &links) {
    Command c;
    const char *rest = line;
    c.word = firstWord(line, &rest);
    if (c.word.empty()) {
        return c;
    }
    c.kind = kindOf(c.word);
    c.subject = c.word;
    switch (c.kind) {
        case CommandKind::Unknown:
            return c;
        case CommandKind::Set:
            readSet(&c, rest, links);
            return c;
        case CommandKind::Down:
        case CommandKind::Up:
            readTarget(&c, &rest, links);
            if (c.refusal.empty() && !onlyBlanks(rest)) {
                c.subject = c.word;
                c.refusal = "nothing may follow \"" + c.word + "\" but \"return\"";
            }
            return c;
        case CommandKind::Flows:
        case CommandKind::Rebind:
            readFlowCommand(&c, rest, links);
            return c;
        case CommandKind::Blackhole:
            readTarget(&c, &rest, links);
            if (c.refusal.empty()) {
                parseBlackhole(rest, &c.blackhole, &c.refusal);
            }
            return c;
        case CommandKind::End:
            // Ending the run takes the word alone, as typed: "quit " or
            // " q" may be a slip, and the run cannot be had back.
            if (c.word != line) {
                c.refusal = "an end word stands alone on its line";
            }
            return c;
        default:
            if (!onlyBlanks(rest)) {
                c.refusal = "nothing may follow \"" + c.word + "\"";
            }
            return c;
    }
}

// ---------------------------------------------------------------------------
// Running a command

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
    linkLogSettings(linkLogOf(l), o);
}

static void setCommand(Link *l, const Command &c) {
    applySettings(l, &c.settings);
    queueSettingsChanged(l);
    if (l->uq.o->verbose != 0) {
        printf("!Link changed: %s: %s\n", l->name, c.options.c_str());
    }
}

static void downUp(Link *l, bool down) {
    bool changes = l->down != down;
    if (down) {
        l->down = true;
        linkLogDown(linkLogOf(l), true);
    } else {
        linkUp(l);
    }
    if (l->uq.o->verbose != 0) {
        printf("!Link %s: %s%s\n", down ? "down" : "up", l->name,
               changes ? "" : " (it was already)");
    }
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

static void helpCommand() {
    printf(
        "stats                 the figures so far; the run goes on\n"
        "show                  the settings of the links\n"
        "set [return] OPTIONS  change a link: -s -d -J -e -q -B -L -C -U -O -m\n"
        "                      --rate --queue --overhead --max-memory\n"
        "                      --loss --jitter --delay --drop --mtu --max-loss-run\n"
        "down [return]         the link sends nothing and keeps what it holds\n"
        "up [return]           the link sends again, at its rate from now\n"
        "blackhole [return] ON OFF [REPEAT]\n"
        "                      down ON seconds, up OFF seconds, REPEAT times (no end\n"
        "                      without it); a down, up or blackhole ends it\n"
        "flows                 the flows of a two-way run, a line each\n"
        "rebind [CLIENT]       new ports toward the destination: every flow, or one\n"
        "help                  this list\n"
        "quit, q, stop, exit   end the run once the buffer has drained\n");
}

void runParsedCommand(const Command &c, const char *endLine) {
    Link *l = c.onReturn ? &retLink : &fwdLink;
    switch (c.kind) {
        case CommandKind::Stats:
            statsCommand();
            return;
        case CommandKind::Show:
            showCommand();
            return;
        case CommandKind::Help:
            helpCommand();
            return;
        case CommandKind::Set:
            setCommand(l, c);
            return;
        case CommandKind::Down:
        case CommandKind::Up:
            // A plain down or up ends a blackhole under way.
            cancelBlackhole(l);
            downUp(l, c.kind == CommandKind::Down);
            return;
        case CommandKind::Blackhole:
            startBlackhole(l, c.blackhole);
            return;
        case CommandKind::Flows:
            flowsCommand();
            return;
        case CommandKind::Rebind:
            rebindCommand(c.clientGiven ? &c.client : nullptr);
            return;
        case CommandKind::End:
            endRunByCommand(endLine);
            return;
        default:
            return;
    }
}

static CommandLinks runLinks() {
    return CommandLinks{fwdLink.uq.o, returnOn ? retLink.uq.o : nullptr};
}

// One line on standard error for a line not taken; nothing for an empty one.
static void sayNotTaken(const Command &c, const char *from) {
    if (c.kind == CommandKind::Unknown) {
        fprintf(stderr, "%s: %sunknown command \"%s\"; type help\n", programName(), from,
                c.word.c_str());
    } else if (!c.refusal.empty()) {
        fprintf(stderr, "%s: %s%s: %s\n", programName(), from, c.subject.c_str(),
                c.refusal.c_str());
    }
}

// Whether a parsed command is run at this point of the run; one line on
// standard error says why not.
static bool takenNow(const Command &c, const char *from) {
    if (!commandTaken(c)) {
        sayNotTaken(c, from);
        return false;
    }
    // A link cut while the buffer drains would hold what it has until the
    // drain ends on no pending send, and those datagrams would never leave.
    if ((c.kind == CommandKind::Down || c.kind == CommandKind::Blackhole) && runDraining()) {
        fprintf(stderr, "%s: %s%s: the run is ending; what is buffered still leaves\n",
                programName(), from, c.subject.c_str());
        return false;
    }
    return true;
}

bool runCommand(const char *line, const char *from) {
    Command c = parseCommand(line, runLinks());
    if (c.kind == CommandKind::Empty) {
        return false;
    }
    if (!takenNow(c, from)) {
        return false;
    }
    std::string endLine = std::string(line) + "\n";
    runParsedCommand(c, endLine.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// The console

// The console line being gathered; commands are whole lines, newline included.
static char consoleLine[1024];
static size_t consoleUsed = 0;
// The rest of an over-long line is being thrown away, up to its newline.
static bool discarding = false;
// The terminal belongs to another job: the console waits until it is ours.
static bool consoleAway = false;

// Takes the next whole line out of consoleLine.
static bool nextConsoleLine(char *line) {
    char *newline = static_cast<char *>(memchr(consoleLine, '\n', consoleUsed));
    if (newline == nullptr) {
        return false;
    }
    size_t len = static_cast<size_t>(newline - consoleLine) + 1;
    memcpy(line, consoleLine, len);
    line[len] = '\0';
    memmove(consoleLine, consoleLine + len, consoleUsed - len);
    consoleUsed -= len;
    return true;
}

// A line longer than the buffer is no command, and no part of it may pass
// for one: it goes whole, up to its newline, with one warning.
static void dropOverlongLine() {
    if (consoleUsed < sizeof consoleLine - 1 || memchr(consoleLine, '\n', consoleUsed) != nullptr) {
        return;
    }
    if (!discarding) {
        fprintf(stderr, "%s: console line longer than %zu characters ignored\n", programName(),
                sizeof consoleLine - 1);
    }
    discarding = true;
    consoleUsed = 0;
}

// While discarding, what comes up to the newline goes too.
static void skipDiscarded() {
    if (!discarding) {
        return;
    }
    char *newline = static_cast<char *>(memchr(consoleLine, '\n', consoleUsed));
    if (newline == nullptr) {
        consoleUsed = 0;
        return;
    }
    size_t len = static_cast<size_t>(newline - consoleLine) + 1;
    memmove(consoleLine, consoleLine + len, consoleUsed - len);
    consoleUsed -= len;
    discarding = false;
}

// A job in the background of its terminal would be stopped by a read of it
// (and the relay with it); such a read fails instead, and the console waits.
static bool terminalElsewhere() {
    return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp();
}

static Notify_value consoleRetry(Notify_client client);
static Notify_value stdinHandler(Notify_client client, int dummyfd);

// Stops reading the terminal and looks again in a second: a select() on it
// would report the waiting input at once on every pass.
static void awaitTerminal() {
    notify_set_input_func(0, nullptr, STDIN_FILENO);
    consoleAway = true;
    struct timeval second = {1, 0};
    timer_set(&second, consoleRetry, CONSOLE_KEY, 1);
}

static Notify_value consoleRetry(Notify_client client) {
    (void)client;
    if (!consoleAway) {
        return NOTIFY_DONE;
    }
    if (terminalElsewhere()) {
        awaitTerminal();
        return NOTIFY_DONE;
    }
    consoleAway = false;
    notify_set_input_func(0, stdinHandler, STDIN_FILENO);
    return NOTIFY_DONE;
}

void startConsole() {
    // Ignored, a read from the background fails with EIO rather than
    // stopping the whole process.
    signal(SIGTTIN, SIG_IGN);
    if (terminalElsewhere()) {
        awaitTerminal();
        return;
    }
    notify_set_input_func(0, stdinHandler, STDIN_FILENO);
}

void stopConsole() {
    consoleAway = false;
    timer_set(nullptr, consoleRetry, CONSOLE_KEY, 0);
}

static Notify_value stdinHandler(Notify_client client, int dummyfd) {
    (void)client;
    (void)dummyfd;
    int fd = STDIN_FILENO;
    // One read of what is there: select() said it will not block, and no
    // line waits unseen in a stdio buffer while the descriptor looks idle.
    ssize_t got = read(fd, consoleLine + consoleUsed, sizeof consoleLine - 1 - consoleUsed);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return NOTIFY_IGNORED;
    }
    if (got < 0 && errno == EIO && terminalElsewhere()) {
        awaitTerminal();
        return NOTIFY_IGNORED;
    }
    if (got <= 0) {
        // End of input, or an input that failed for good: it would be
        // reported readable on every pass, so stop watching it. A last line
        // without its newline is no command.
        notify_set_input_func(0, nullptr, fd);
        consoleUsed = 0;
        return NOTIFY_IGNORED;
    }
    consoleUsed += static_cast<size_t>(got);
    skipDiscarded();
    dropOverlongLine();
    char line[1024];
    while (nextConsoleLine(line)) {
        size_t len = strlen(line);
        // A NUL cuts the line short of its newline: no command.
        if (len == 0 || line[len - 1] != '\n') {
            continue;
        }
        std::string text(line, len - 1);
        Command c = parseCommand(text.c_str(), runLinks());
        if (!takenNow(c, "")) {
            continue;
        }
        runParsedCommand(c, line);
        if (c.kind == CommandKind::End) {
            return NOTIFY_DONE;
        }
    }
    return NOTIFY_IGNORED;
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

// Whether a schedule's command would be taken, without doing it: what a bad
// line says.
static bool checkCommand(const char *command, const Options *forward, std::string *why) {
    Command c =
        parseCommand(command, CommandLinks{forward, returnOn ? &retLink.settings : nullptr});
    if (c.kind == CommandKind::Empty) {
        *why = "a command must follow the time";
    } else if (c.kind == CommandKind::Unknown) {
        *why = "unknown command \"" + c.word +
               "\" (set, down, up, blackhole, stats, show, flows, rebind, help or quit)";
    } else {
        *why = c.refusal;
    }
    return why->empty();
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
            // A warning of the line names where it stands.
            std::string place = std::string(path) + ":" + std::to_string(number) + ": ";
            optionWarningPlace = place.c_str();
            checkCommand(rest, forward, &why);
            optionWarningPlace = "";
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
        const std::string &text = schedule[nextEntry].command;
        ++nextEntry;
        // Its warnings were given when the file was read.
        optionWarnings = false;
        Command c = parseCommand(text.c_str(), runLinks());
        optionWarnings = true;
        if (!commandTaken(c)) {
            sayNotTaken(c, "schedule: ");
            continue;
        }
        // An end word drains the links and stops the schedule right here.
        runParsedCommand(c, (text + "\n").c_str());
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
