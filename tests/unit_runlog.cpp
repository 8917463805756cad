// The run's records as other programs read them: the capture of datagrams
// of both IP versions and every TOS byte read back by tshark, and the log's
// TOS and flow columns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runlog.h"
#include "tarvic_internal.h"
#include "testsupport.h"

namespace {

using testsupport::ScratchDir;

// The records opened for one path option, and closed (and the option put
// back) when it goes. The clock is fixed, so the wall clock and the
// monotonic one agree and a capture's stamps are the times given.
class OpenRecords {
   public:
    OpenRecords(const char **option, const std::string &path) : option_(option) {
        testsupport::setClock(1700000000, 0);
        memset(&options_, 0, sizeof options_);
        snprintf(options_.argv0, sizeof options_.argv0, "tarvic");
        path_ = path;
        *option_ = path_.c_str();
        opened_ = openRecords(&options_);
    }
    OpenRecords(const OpenRecords &) = delete;
    OpenRecords &operator=(const OpenRecords &) = delete;
    ~OpenRecords() {
        close();
        *option_ = nullptr;
        testsupport::useRealClock();
    }
    bool opened() const {
        return opened_;
    }
    void close() {
        if (opened_) {
            closeRecords(&options_);
            opened_ = false;
        }
    }

   private:
    const char **option_;
    std::string path_;
    Options options_;
    bool opened_ = false;
};

Endpoint endpointOf(const char *text, uint16_t port) {
    Endpoint e;
    memset(&e, 0, sizeof e);
    if (inet_pton(AF_INET, text, &e.v4.sin_addr) == 1) {
        e.v4.sin_family = AF_INET;
        e.v4.sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &e.v6.sin6_addr) == 1) {
        e.v6.sin6_family = AF_INET6;
        e.v6.sin6_port = htons(port);
    }
    return e;
}

struct timeval stampOf(long long us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// ---------------------------------------------------------------------------
// The capture

// One datagram captured: its endpoints as tshark prints them, its TOS byte
// and size. zeroSum makes its last two bytes such that its UDP checksum
// comes to 0, which must be sent as 0xffff.
struct Datagram {
    const char *name;
    const char *from;
    uint16_t fromPort;
    const char *to;
    uint16_t toPort;
    unsigned char tos;
    size_t size;
    bool zeroSum;
};

bool isV6(const Datagram &d) {
    return strchr(d.from, ':') != nullptr;
}

std::string payloadOf(const Datagram &d, size_t index) {
    std::string p(d.size, '\0');
    for (size_t i = 0; i < d.size; ++i) {
        p[i] = static_cast<char>((index * 59 + i * 13 + 7) & 0xff);
    }
    return p;
}

uint32_t addWords(uint32_t sum, const std::string &bytes) {
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t hi = static_cast<unsigned char>(bytes[i]);
        uint32_t lo = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        sum += hi << 8 | lo;
    }
    return sum;
}

std::string bigEndian16(uint32_t v) {
    return std::string{static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

// Sets the payload's last two bytes so that the one's-complement sum of
// the pseudo-header, the UDP header and the payload is all ones.
void makeSumAllOnes(const Datagram &d, std::string *payload) {
    ASSERT_GE(payload->size(), 2u);
    ASSERT_EQ(payload->size() % 2, 0u);
    Endpoint from = endpointOf(d.from, d.fromPort), to = endpointOf(d.to, d.toPort);
    std::string pseudo;
    if (isV6(d)) {
        pseudo.append(reinterpret_cast<const char *>(&from.v6.sin6_addr), 16);
        pseudo.append(reinterpret_cast<const char *>(&to.v6.sin6_addr), 16);
    } else {
        pseudo.append(reinterpret_cast<const char *>(&from.v4.sin_addr), 4);
        pseudo.append(reinterpret_cast<const char *>(&to.v4.sin_addr), 4);
    }
    uint32_t udpLen = static_cast<uint32_t>(payload->size() + 8);
    pseudo += bigEndian16(IPPROTO_UDP) + bigEndian16(udpLen);
    std::string header =
        bigEndian16(d.fromPort) + bigEndian16(d.toPort) + bigEndian16(udpLen) + bigEndian16(0);
    (*payload)[payload->size() - 2] = 0;
    (*payload)[payload->size() - 1] = 0;
    uint32_t sum = addWords(addWords(addWords(0, pseudo), header), *payload);
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    payload->replace(payload->size() - 2, 2, bigEndian16(0xffff - sum));
}

// A packet as tshark reads it, with both checksums checked.
struct Read {
    long long stampUs = 0;
    std::string src, dst;
    unsigned srcPort = 0, dstPort = 0;
    unsigned long tos = 0;
    std::string ipChecksum;   // tshark's status: 1 is good; empty for IPv6
    std::string udpChecksum;  // likewise
    unsigned long udpChecksumField = 0;
    std::string v6Header;  // "plen/next/hop limit/flow label" of an IPv6 one
    std::string ttl;       // of an IPv4 one
    std::string payload;
};

std::vector<std::string> tabFields(const std::string &line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        f.push_back(field);
    }
    return f;
}

std::optional<std::string> fromHex(const std::string &hex) {
    std::string digits;
    for (char ch : hex) {
        if (ch != ':') {
            digits += ch;
        }
    }
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::optional<long long> stampMicros(const std::string &text) {
    size_t point = text.find('.');
    if (point == std::string::npos || point == 0) {
        return std::nullopt;
    }
    std::string fraction = text.substr(point + 1);
    fraction.resize(9, '0');
    return std::stoll(text.substr(0, point)) * 1000000LL + std::stoll(fraction) / 1000;
}

const char *const kFields[] = {
    "frame.time_epoch", "ip.src",      "ip.dst",      "ipv6.src",            "ipv6.dst",
    "udp.srcport",      "udp.dstport", "ip.dsfield",  "ipv6.tclass",         "ip.checksum.status",
    "udp.checksum.status", "udp.checksum", "ipv6.plen", "ipv6.nxt",          "ipv6.hlim",
    "ipv6.flow",        "ip.ttl",      "udp.payload",
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The capture at path as tshark reads it, without any name lookup;
// nullopt, with the reason in why, when it could not.
std::optional<std::vector<Read>> readBack(const std::string &path, const ScratchDir &folder,
                                          std::string *why) {
    std::string err = folder.file("tshark.err");
    std::string command = "tshark -n -r '" + path +
                          "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields";
    for (const char *f : kFields) {
        command += std::string(" -e ") + f;
    }
    command += " 2>'" + err + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *why = "popen failed";
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) {
        text.append(chunk, n);
    }
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "tshark ended with status " + std::to_string(WEXITSTATUS(status)) +
               " (is Debian's tshark installed? tools/setup.sh installs it): " +
               testsupport::readFile(err);
        return std::nullopt;
    }
    std::vector<Read> packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f = tabFields(line);
        if (f.size() == kFieldCount - 1) {
            f.push_back("");  // an empty payload
        }
        std::optional<long long> stamp = f.size() == kFieldCount ? stampMicros(f[0]) : std::nullopt;
        std::optional<std::string> payload = stamp ? fromHex(f[17]) : std::nullopt;
        if (!payload) {
            *why = "unexpected line from tshark: " + line;
            return std::nullopt;
        }
        bool v6 = !f[3].empty();
        Read r;
        r.stampUs = *stamp;
        r.src = v6 ? f[3] : f[1];
        r.dst = v6 ? f[4] : f[2];
        r.srcPort = static_cast<unsigned>(std::stoul(f[5]));
        r.dstPort = static_cast<unsigned>(std::stoul(f[6]));
        r.tos = std::stoul(v6 ? f[8] : f[7], nullptr, 0);
        r.ipChecksum = f[9];
        r.udpChecksum = f[10];
        r.udpChecksumField = std::stoul(f[11], nullptr, 0);
        if (v6) {
            r.v6Header = f[12] + "/" + f[13] + "/" + f[14] + "/" +
                         std::to_string(std::stoul(f[15], nullptr, 0));
        }
        r.ttl = f[16];
        r.payload = *payload;
        packets.push_back(r);
    }
    return packets;
}

// Every ECN codepoint alone, DSCP EF alone and with CE, on both versions;
// sizes from empty to the most each header can say, odd ones among them.
const Datagram kDatagrams[] = {
    {"V4Zero", "127.0.0.1", 40001, "127.0.0.1", 40002, 0x00, 18, false},
    {"V4Ect0", "192.0.2.1", 40003, "198.51.100.7", 40004, 0x02, 1, false},
    {"V4Ect1", "10.1.2.3", 65535, "10.3.2.1", 1, 0x01, 0, false},
    {"V4Ce", "127.0.0.1", 40005, "127.0.0.2", 40006, 0x03, 1471, false},
    {"V4Ef", "127.0.0.1", 40007, "127.0.0.1", 40008, 0xb8, 512, false},
    {"V4EfCe", "127.0.0.1", 40009, "127.0.0.1", 40010, 0xbb, 65507, false},
    {"V4SumAllOnes", "192.0.2.9", 40011, "192.0.2.10", 40012, 0x2e, 40, true},
    {"V6Zero", "::1", 40021, "::1", 40022, 0x00, 18, false},
    {"V6Ect0", "2001:db8::1", 40023, "2001:db8:ffff::2", 40024, 0x02, 1, false},
    {"V6Ect1", "fe80::1", 65535, "fe80::2", 1, 0x01, 0, false},
    {"V6Ce", "::1", 40025, "::1", 40026, 0x03, 1471, false},
    {"V6Ef", "2001:db8::5", 40027, "::1", 40028, 0xb8, 512, false},
    {"V6EfCe", "::1", 40029, "::1", 40030, 0xbb, 65527, false},
    {"V6SumAllOnes", "2001:db8::9", 40031, "2001:db8::10", 40032, 0x2e, 40, true},
};

// Datagrams of both versions in one file, each with its own addresses,
// ports, TOS byte, bytes and time stamp, every checksum good: tshark,
// which knows nothing of how they were written, reads each back as given.
TEST(Capture, BothVersionsAndEveryTosByteReadBackByTshark) {
    ScratchDir folder;
    ASSERT_TRUE(folder.made());
    std::string path = folder.file("run.pcap");
    std::vector<std::string> payloads;
    const long long base = 1700000000LL * 1000000LL + 123456;
    {
        OpenRecords records(&runOptions.pcapPath, path);
        ASSERT_TRUE(records.opened());
        ASSERT_TRUE(captureOn());
        for (size_t i = 0; i < sizeof kDatagrams / sizeof kDatagrams[0]; ++i) {
            const Datagram &d = kDatagrams[i];
            payloads.push_back(payloadOf(d, i));
            if (d.zeroSum) {
                ASSERT_NO_FATAL_FAILURE(makeSumAllOnes(d, &payloads.back()));
            }
            Endpoint from = endpointOf(d.from, d.fromPort), to = endpointOf(d.to, d.toPort);
            struct timeval at = stampOf(base + static_cast<long long>(i) * 1001);
            captureDatagram(&from, &to, d.tos, payloads.back().data(),
                            static_cast<int>(payloads.back().size()), &at);
        }
        EXPECT_FALSE(captureIncomplete());
    }
    std::string why;
    std::optional<std::vector<Read>> packets = readBack(path, folder, &why);
    ASSERT_TRUE(packets.has_value()) << why;
    ASSERT_EQ(packets->size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Datagram &d = kDatagrams[i];
        const Read &p = (*packets)[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(p.stampUs, base + static_cast<long long>(i) * 1001);
        EXPECT_EQ(p.src, d.from);
        EXPECT_EQ(p.dst, d.to);
        EXPECT_EQ(p.srcPort, d.fromPort);
        EXPECT_EQ(p.dstPort, d.toPort);
        EXPECT_EQ(p.tos, d.tos);
        EXPECT_EQ(p.udpChecksum, "1");
        if (isV6(d)) {
            EXPECT_EQ(p.ipChecksum, "");
            EXPECT_EQ(p.v6Header, std::to_string(d.size + 8) + "/17/64/0");
        } else {
            EXPECT_EQ(p.ipChecksum, "1");
            EXPECT_EQ(p.ttl, "64");
        }
        if (d.zeroSum) {
            EXPECT_EQ(p.udpChecksumField, 0xffffu);
        }
        EXPECT_TRUE(p.payload == payloads[i]) << "the payload differs";
    }
}

struct Unwritable {
    const char *name;
    const char *from;
    const char *to;
    int size;
};

// No header can hold these: the relay never sends them, and a packet
// written for one would be wrong.
const Unwritable kUnwritable[] = {
    {"V4TooLong", "127.0.0.1", "127.0.0.1", 65508},
    {"V6TooLong", "::1", "::1", 65528},
    {"V4ToV6", "127.0.0.1", "::1", 18},
    {"V6ToV4", "::1", "127.0.0.1", 18},
    {"NoAddress", "", "", 18},
    {"NegativeLength", "::1", "::1", -1},
};

// Each is left out, said once for them all, and the capture called
// incomplete; the datagrams around them are written as ever.
TEST(Capture, DatagramsNoHeaderCanDescribeAreLeftOut) {
    ScratchDir folder;
    ASSERT_TRUE(folder.made());
    std::string path = folder.file("run.pcap");
    std::string big(65528, 'x');
    testsupport::StreamCapture err(stderr);
    bool incomplete = false;
    {
        OpenRecords records(&runOptions.pcapPath, path);
        ASSERT_TRUE(records.opened());
        Endpoint v4 = endpointOf("127.0.0.1", 40001), v6 = endpointOf("::1", 40002);
        struct timeval at = stampOf(1700000000LL * 1000000LL);
        captureDatagram(&v4, &v4, 0xb8, "before", 6, &at);
        for (const Unwritable &u : kUnwritable) {
            Endpoint from = endpointOf(u.from, 40003), to = endpointOf(u.to, 40004);
            captureDatagram(&from, &to, 0, big.data(), u.size, &at);
        }
        captureDatagram(&v6, &v6, 0xbb, "after", 5, &at);
        incomplete = captureIncomplete();
    }
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(err.finish(),
              "tarvic: --pcap: a datagram of 65508 bytes cannot be written as an IP packet; it and "
              "any more such are left out\n");
    std::string why;
    std::optional<std::vector<Read>> packets = readBack(path, folder, &why);
    ASSERT_TRUE(packets.has_value()) << why;
    ASSERT_EQ(packets->size(), 2u);
    EXPECT_EQ((*packets)[0].payload, "before");
    EXPECT_EQ((*packets)[0].tos, 0xb8u);
    EXPECT_EQ((*packets)[1].payload, "after");
    EXPECT_EQ((*packets)[1].tos, 0xbbu);
    EXPECT_EQ((*packets)[1].udpChecksum, "1");
}

// ---------------------------------------------------------------------------
// The log's columns

std::vector<std::string> linesOf(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

DatagramRecord recordOf(Fate fate, unsigned char tos, uint32_t flow) {
    DatagramRecord r;
    memset(&r, 0, sizeof r);
    r.link = "forward";
    r.seq = 1;
    r.size = 18;
    r.arrival = stampOf(1700000000LL * 1000000LL + 5);
    r.fate = fate;
    r.tos = tos;
    r.flow = flow;
    return r;
}

struct ColumnCase {
    const char *name;
    bool flows;
    std::vector<std::string> expected;  // the header and a line per record below
};

void PrintTo(const ColumnCase &c, std::ostream *os) {
    *os << c.name;
}

class LogColumns : public testing::TestWithParam<ColumnCase> {};

// The TOS byte is the last column but flow, in decimal; the flow column is
// there only when the run has flows, empty for a datagram of none.
TEST_P(LogColumns, TosAlwaysFlowWhenTheRunHasFlows) {
    const ColumnCase &c = GetParam();
    ScratchDir folder;
    ASSERT_TRUE(folder.made());
    std::string path = folder.file("run.csv");
    {
        setLogFlowColumn(c.flows);
        OpenRecords records(&runOptions.logPath, path);
        setLogFlowColumn(false);
        ASSERT_TRUE(records.opened());
        DatagramRecord rows[] = {recordOf(FATE_REJECTED, 0, 0), recordOf(FATE_CONGESTION, 0xbb, 7),
                                 recordOf(FATE_CONGESTION, 0xff, 4294967295u)};
        for (const DatagramRecord &r : rows) {
            logDatagram(&r);
        }
        EXPECT_FALSE(datagramLogIncomplete());
    }
    EXPECT_EQ(linesOf(path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LogColumns,
    testing::Values(
        ColumnCase{"WithoutFlows",
                   false,
                   {"link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,tos",
                    "forward,1,18,1700000000000005,,,rejected,0,0,0",
                    "forward,1,18,1700000000000005,,,congestion,0,0,187",
                    "forward,1,18,1700000000000005,,,congestion,0,0,255"}},
        ColumnCase{
            "WithFlows",
            true,
            {"link,seq,size,arrival_us,departure_us,sent_us,fate,bits_flipped,reordered,tos,flow",
             "forward,1,18,1700000000000005,,,rejected,0,0,0,",
             "forward,1,18,1700000000000005,,,congestion,0,0,187,7",
             "forward,1,18,1700000000000005,,,congestion,0,0,255,4294967295"}}),
    testsupport::CaseName());

}  // namespace
