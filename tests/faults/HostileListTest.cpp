// Hostile list files through the real parser: whatever the replicated
// file (or the service's list) holds, the driver must not crash and its
// list file must hold what the parser gave, merged by definition.
#include "FamilyFaults.h"
#include "Harness.h"
#include "Ledger.h"
#include "QelClient.h"
#include "SameBytes.h"

#include <stdio.h>

#include <functional>
#include <random>

using namespace harness;
using namespace testfiles;
using contract::Entry;

namespace {

typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);
typedef int (*StartupFn)(void);
typedef int (*ControlFn)(ControlRequest *);
typedef void (*CleanupFn)(void);
typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);

template <typename Fn> Fn Export(const char *dll, const char *name) {
    LoadDriver();
    return reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleA(dll), name));
}

// What the parser gives for the file, opened as the driver opens it; no
// entries when it reports a failure.
std::vector<Entry> ParsedByTheFamily(const std::string &path) {
    static const CreateListFn create =
        Export<CreateListFn>("QelComputerItem.dll", "QelCreateComputerList");
    static const DeleteListFn destroy =
        Export<DeleteListFn>("QelComputerItem.dll", "QelDeleteComputerList");
    std::vector<Entry> entries;
    FILE *stream = fopen(path.c_str(), "r");
    if (!stream) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    ComputerList *list = nullptr;
    if (create(stream, &list))
        entries = Entries(list);
    fclose(stream);
    destroy(&list);
    return entries;
}

// What the service gives for its active file; none if it fails. The
// request made as the family asks of every caller (FamilyCalls.h):
// QelStartup right before QelControl, QelCleanup right after it, before
// the reply block is released.
std::vector<Entry> LiveFromTheService() {
    static const StartupFn startup = Export<StartupFn>("QelClient.dll", "QelStartup");
    static const ControlFn control = Export<ControlFn>("QelClient.dll", "QelControl");
    static const CleanupFn cleanup = Export<CleanupFn>("QelClient.dll", "QelCleanup");
    static const AllocFn alloc = Export<AllocFn>("QelCommon.dll", "QelAlloc");
    static const FreeFn release = Export<FreeFn>("QelCommon.dll", "QelFreeAndClear");
    const int size = 256 * 1024;
    ComputerList *reply = static_cast<ComputerList *>(alloc(size));
    std::vector<Entry> entries;
    if (!reply) {
        ADD_FAILURE() << "no reply block";
        return entries;
    }
    ControlRequest request = {};
    request.cbSize = sizeof request;
    request.dwArg1 = 1;
    request.ResType = "ACTIVECOMPUTERLIST";
    request.dwArg7 = 5;
    request.pBuffer = reply;
    request.cbBuffer = size;
    startup();
    const int answered = control(&request);
    cleanup();
    if (answered)
        entries = Entries(reply);
    void *block = reply;
    release(&block, 0);
    return entries;
}

struct Hostile {
    std::string what;
    std::string bytes;
};

std::string RandomBytes(unsigned seed, size_t size, const std::string &alphabet) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = alphabet.empty() ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    return s;
}

// A list-file line of `length` bytes with its tab and line end: the
// driver's 256 KiB chunk is just too small, just right or just too large.
std::string LineOfLength(size_t length, char fill) {
    const std::string name = std::string("CHUNK-") + fill;
    return std::string(length - 2 - name.size(), fill) + "\t" + name + "\r\n";
}

std::vector<Hostile> HostileFiles() {
    const std::string nul(1, '\0');
    std::vector<Hostile> rows = {
        {"empty file", ""},
        {"binary garbage", RandomBytes(1, 256 * 1024, "")},
        {"NUL bytes inside lines", "de" + nul + "tail\tNA" + nul + "ME\r\n" + nul + nul +
                                       "\tZERO\r\n" + nul + "\r\nplain\tPLAIN\r\n"},
        {"a line of 4 MiB with a tab", "before\tBEFORE\r\n" + std::string(2 << 20, 'd') + "\t" +
                                           std::string(2 << 20, 'N') + "\r\nafter\tAFTER\r\n"},
        {"a line of 4 MiB without a tab", std::string(4 << 20, 'n') + "\r\nafter\tAFTER\r\n"},
        {"lines without a tab", "ALPHA\r\nbravo\r\n\tCHARLIE\r\ndelta\t\r\nECHO"},
        {"CR-only line ends", "d1\tONE\rd2\tTWO\rd3\tALPHA\r"},
        {"mixed line ends", "a\tA\nb\tB\r\nc\tC\rd\tD\n\re\tE\r\r\nf\tF"},
        {"only line ends and tabs", "\r\n\n\r\t\t\t\r\n\t\n\r\r"},
        {"many tabs in a line", "a\tb\tc\t\tALPHA\r\n\t\t\t\tTABS\r\n"},
        {"Ctrl-Z inside the file", "before\tBEFORE\r\nha\x1alf\tHALF\r\nafter\tAFTER\r\n"},
        {"letters beyond A to Z", "x\t\xC9\x43OLE\r\ny\t\xE9\x63ole\r\nz\tAlpha\r\nw\t[alpha]\r\n"},
        {"lines around the chunk size", "small\tSMALL\r\n" + LineOfLength(262143, 'a') +
                                            LineOfLength(262144, 'b') + LineOfLength(262145, 'c') +
                                            "small\tSMALL-2\r\n" + LineOfLength(262144, 'e')},
    };
    std::string million;
    million.reserve(24 << 20);
    char line[64];
    for (int i = 0; i < 1000000; ++i) {
        snprintf(line, sizeof line, "d%07d\tNAME%07d\r\n", i, i);
        million += line;
    }
    rows.push_back({"a million lines", million});
    const std::string alphabet = std::string("\t\r\n\x1a aAbBzZ[\xC9\xE9", 15) + nul;
    for (unsigned seed = 1; seed <= 40; ++seed)
        rows.push_back({"random text, seed " + std::to_string(seed),
                        RandomBytes(seed, 512 + seed * 97, alphabet)});
    return rows;
}

class HostileList : public ::testing::Test {
protected:
    void SetUp() override {
        s.Init();
        stubcontrol::Set("QELSTUB_JOURNAL", "");
        stubcontrol::Set("QELSTUB_LOG", "");
        MakeFolders(s.replicaRoot + "\\COMPUTERLIST");
        stubcontrol::Set("QELSTUB_REPLICA_ROOT", s.replicaRoot);
        ASSERT_TRUE(family.applied());
    }

    // The driver's list file for the files as they are now.
    std::string DriverList() {
        scratch::Empty(s.tempDir);
        faultkit::TheLedger().Clear();
        Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        EXPECT_EQ(o.result, 1) << "last-error " << o.error;
        EXPECT_EQ(faultkit::TheLedger().Problems(), "");
        EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
        EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
        const std::vector<std::string> temps = s.TempFiles();
        if (temps.size() != 1)
            return "<" + std::to_string(temps.size()) + " temporary files>";
        std::string list = ReadBytes(s.tempDir + "\\" + temps[0]);
        scratch::Empty(s.tempDir);
        return list;
    }

    Scratch s;
    faultkit::FamilyFaults family;
};

TEST_F(HostileList, ReplicatedFileHoldsWhatTheParserGives) {
    s.SetActive(
        {"live-1\tALPHA", "live-2\tNAME0000007", "live-3\tafter", "live-4\tZERO", "live-5\t"});
    const std::vector<Entry> live = LiveFromTheService();
    ASSERT_EQ(live.size(), 5u);
    int tried = 0;
    for (const Hostile &row : HostileFiles()) {
        SCOPED_TRACE(row.what);
        WriteBytes(s.ReplicaFile(), row.bytes);
        const std::vector<Entry> parsed = ParsedByTheFamily(s.ReplicaFile());
        EXPECT_TRUE(SameBytes(DriverList(), MergedListBytes(live, parsed)));
        ++tried;
        if (HasFailure())
            break;
    }
    printf("hostile replicated files: %d tried\n", tried);
    RecordProperty("replicated_files", tried);
}

// The same texts as the service's list of active computers, against a
// plain replicated list: the live side of the merge meets them too.
TEST_F(HostileList, ServiceListHoldsWhatTheServiceGives) {
    s.SetReplica({"old-1\tALPHA", "old-2\tafter", "old-3\tZERO", "old-4\t", "old-5\tOMEGA"});
    const std::vector<Entry> replica = ParsedByTheFamily(s.ReplicaFile());
    ASSERT_EQ(replica.size(), 5u);
    int tried = 0, withEntries = 0;
    for (const Hostile &row : HostileFiles()) {
        SCOPED_TRACE(row.what);
        WriteBytes(s.activeFile, row.bytes);
        stubcontrol::Set("QELSTUB_ACTIVE_FILE", s.activeFile);
        // Lists too large for the reply block come back as no list.
        const std::vector<Entry> live = LiveFromTheService();
        withEntries += !live.empty();
        EXPECT_TRUE(SameBytes(DriverList(), MergedListBytes(live, replica)));
        ++tried;
        if (HasFailure())
            break;
    }
    printf("hostile service lists: %d tried, %d of them replied with entries\n", tried,
           withEntries);
    RecordProperty("service_lists", tried);
}

} // namespace
