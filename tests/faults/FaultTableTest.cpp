// Every source of failure at once: the reply block, the control request,
// the replica folder and file, the parser, and the disks under the list
// file and the response. The rows are every combination of them. The
// expected outcome comes from the contract: what the family side must do,
// and what each disk can take (a tmpfs gives a file whole pages: the two
// response lines take one, the list as many as its bytes need), so that
// the first output that does not fit fails the request with the value the
// platform gives a write onto a full disk, or with kSilentWriteError when
// the disk took part of a write and the system gave no value.
#include "FamilyCalls.h"
#include "FamilyFaults.h"
#include "Harness.h"
#include "Ledger.h"
#include "QelStub.h"
#include "SmallDisk.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

using namespace harness;
using namespace testfiles;
using contract::Entry;
using smalldisk::Disk;

namespace {

using familycalls::Live;
using familycalls::Name;
using familycalls::Replica;
enum class Place { Plain, FullDisk, OnePageLeft, NoFolder };

// A value without its name does not build (-Werror=switch).
const char *Name(Place v) {
    switch (v) {
    case Place::Plain:
        return "plain disk";
    case Place::FullDisk:
        return "full disk";
    case Place::OnePageLeft:
        return "one page left";
    case Place::NoFolder:
        return "missing folder";
    }
    return "?";
}

struct Combo {
    Live live;
    Replica replica;
    Place listAt;     // the temporary folder
    Place responseAt; // the response file, or the file standard output goes to
    bool toStdout;
};

std::string Describe(const Combo &c) {
    return std::string(Name(c.live)) + " / " + Name(c.replica) + " / list on " + Name(c.listAt) +
           " / response " + (c.toStdout ? "on stdout" : "file") + " on " + Name(c.responseAt);
}

// What the family side must do, whatever the disks do.
struct FamilyModel {
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, DWORD>> log; // kind and error of each entry
    std::vector<Entry> live;
    std::vector<Entry> replica;
    int blocks = 0; // blocks QelAlloc hands out
    int lists = 0;  // lists the parser hands out
    std::string createFields;
};

std::vector<std::string> LiveLines() {
    std::vector<std::string> lines;
    char text[80];
    for (int i = 0; i < 40; ++i) {
        snprintf(text, sizeof text, "live-detail-%02d-%s\tLIVE-%02d", i,
                 std::string(25, 'a').c_str(), i);
        lines.push_back(text);
    }
    return lines;
}

// Every sixth replicated name is a live one in other letter case.
std::vector<std::string> ReplicaLines() {
    std::vector<std::string> lines;
    char text[80];
    for (int i = 0; i < 60; ++i) {
        if (i % 6 == 0)
            snprintf(text, sizeof text, "repl-detail-%02d-%s\tlive-%02d", i,
                     std::string(25, 'b').c_str(), (i * 7) % 40);
        else
            snprintf(text, sizeof text, "repl-detail-%02d-%s\tOLD-%02d", i,
                     std::string(25, 'b').c_str(), i);
        lines.push_back(text);
    }
    return lines;
}

// From the outcomes' rows (FamilyCalls.h).
FamilyModel Model(const Combo &c) {
    FamilyModel m;
    m.calls = familycalls::Request(c.live, c.replica);
    const familycalls::LiveRow live = familycalls::Row(c.live);
    m.blocks = live.blocks;
    if (live.listed)
        m.live = Entries(LiveLines());
    if (live.controlError)
        m.log.push_back({"QelControl", live.controlError});
    const familycalls::ReplicaRow replica = familycalls::Row(c.replica);
    if (replica.listed)
        m.replica = Entries(ReplicaLines());
    if (replica.standInParses) {
        // Also when the replaced call then fails with part of it.
        m.lists = 1;
        m.createFields = "result=1 count=" + std::to_string(ReplicaLines().size());
    } else if (familycalls::Parsed(c.replica)) {
        m.createFields = "result=0 count=0";
    }
    return m;
}

constexpr size_t kPage = 4096;
constexpr size_t kUnlimited = static_cast<size_t>(-1);

size_t PagesFor(size_t bytes) {
    return (bytes + kPage - 1) / kPage;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> JoxFiles(const std::string &folder) {
    std::vector<std::string> found;
    for (const std::string &name : FilesIn(folder))
        if (StartsWith(name, "JOX"))
            found.push_back(folder + "\\" + name);
    return found;
}

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The small disks are one per build tree: a second run of this
        // suite on the same disks at the same time waits for this one.
        // (Named after the disk: other trees under the same wineserver
        // need not wait.)
        const char *disk = getenv("TAVREK_TEST_ONEPAGEDISK");
        std::string lockName = std::string("tavrek-faults-") + (disk ? disk : "");
        for (char &c : lockName)
            if (c == '\\' || c == ':' || c == '/')
                c = '_';
        diskLock = CreateMutexA(nullptr, FALSE, lockName.c_str());
        ASSERT_NE(diskLock, nullptr);
        ASSERT_NE(WaitForSingleObject(diskLock, 120000), WAIT_TIMEOUT);
        s.Init();
        MakeFolders(s.replicaRoot + "\\COMPUTERLIST");
        WriteBytes(s.ReplicaFile(), ListFileBytes(ReplicaLines()));
        WriteBytes(s.activeFile, ListFileBytes(LiveLines()));
        missing = s.root + "\\no-such-folder";

        full = Disk::Full();
        onePage = Disk::OnePageLeft();
    }
    void TearDown() override {
        full.Release();
        onePage.Release();
        if (diskLock) {
            ReleaseMutex(diskLock);
            CloseHandle(diskLock);
        }
    }

    std::string Folder(Place p) const {
        switch (p) {
        case Place::Plain:
            return s.tempDir;
        case Place::FullDisk:
            return full.path;
        case Place::OnePageLeft:
            return onePage.path;
        case Place::NoFolder:
            break;
        }
        return missing;
    }
    std::string ResponseFile(const Combo &c) const {
        const std::string folder = c.responseAt == Place::Plain ? s.root : Folder(c.responseAt);
        return folder + (c.toStdout ? "\\stdout.txt" : "\\response.txt");
    }

    void Configure(const Combo &c) {
        stubcontrol::ClearAll();
        stubcontrol::Set("QELSTUB_JOURNAL", s.journal);
        stubcontrol::Set("QELSTUB_LOG", s.log);
        stubcontrol::Set("QELSTUB_ACTIVE_FILE", s.activeFile);
        stubcontrol::Set("QELSTUB_REPLICA_ROOT", s.replicaRoot);
        familycalls::SetState(s, c.live, c.replica);
    }

    void CleanAll() {
        scratch::Remove(s.journal);
        scratch::Remove(s.log);
        scratch::Remove(s.root + "\\response.txt");
        scratch::Remove(s.root + "\\stdout.txt");
        scratch::Empty(s.tempDir);
        full.Clean();
        onePage.Clean();
    }

    // The pages a place has free for this request's files.
    size_t PagesFree(Place p) const {
        if (p == Place::FullDisk)
            return full.freeBytes / kPage;
        return p == Place::OnePageLeft ? onePage.freeBytes / kPage : kUnlimited;
    }

    void Run(const Combo &c);
    void RunAll(bool onDisks);

    std::map<std::string, int> outcomes; // "result/last-error" -> combinations

    HANDLE diskLock = nullptr;
    Scratch s;
    std::string missing;
    Disk full;
    Disk onePage;
    DWORD openError = 0;     // fopen in a missing folder
    DWORD tempNameError = 0; // GetTempFileNameA in a missing folder
    DWORD diskFullError = 0; // a write onto the full disk
    faultkit::FamilyFaults *faults = nullptr;
};

void FaultTable::Run(const Combo &c) {
    SCOPED_TRACE(Describe(c));
    const FamilyModel m = Model(c);
    const std::string listBytes = MergedListBytes(m.live, m.replica);
    const std::string responseFile = ResponseFile(c);
    const std::string tempFolder = Folder(c.listAt);

    // Expected outcome: the first failing step decides. A write that finds
    // no room at all fails with the full disk's value; one that finds some
    // may fail on a partial write, which the system gives no value.
    int result = 1;
    std::vector<DWORD> errors; // the values the failure may report
    bool tempFileMade = true, listWritten = true, responseWhole = true;
    size_t responseRoom = kUnlimited, listRoom = kUnlimited; // bytes the disk takes
    std::vector<std::string> calls = m.calls;
    std::vector<std::pair<std::string, DWORD>> log = m.log;
    auto failsWith = [&](size_t pagesLeft) {
        result = 0;
        errors = {diskFullError};
        if (pagesLeft > 0)
            errors.push_back(kSilentWriteError);
    };
    if (c.responseAt == Place::NoFolder) {
        result = 0, errors = {openError};
        tempFileMade = listWritten = responseWhole = false;
        calls.clear(), log.clear();
    } else if (c.listAt == Place::NoFolder) {
        result = 0, errors = {tempNameError};
        tempFileMade = listWritten = responseWhole = false;
        calls = familycalls::TemporaryFileFailed();
        log = {{"GetTempFileName", tempNameError}};
    } else {
        // The two response lines take one page, whatever the path's length.
        const size_t responsePages = PagesFree(c.responseAt);
        size_t listPages = PagesFree(c.listAt);
        if (responsePages != kUnlimited)
            responseRoom = responsePages * kPage;
        if (responsePages == 0) {
            failsWith(0);
            listWritten = responseWhole = false;
            calls.clear(), log.clear();
        } else {
            if (listPages != kUnlimited && c.listAt == c.responseAt)
                --listPages;
            if (listPages != kUnlimited)
                listRoom = listPages * kPage;
            if (listPages != kUnlimited && PagesFor(listBytes.size()) > listPages) {
                failsWith(listPages);
                listWritten = false;
            }
        }
    }

    Configure(c);
    faultkit::TheLedger().Clear();
    Outcome o;
    {
        faults->Arm(c.live);
        faults->Arm(c.replica);
        // The family's calls after a failure may change the last-error value;
        // the reported one must still be the failure's.
        faults->ChangeLastError(0x2EC0FFEE);
        ASSERT_TRUE(faults->applied());
        if (c.toStdout) {
            {
                StdoutToFile capture(responseFile);
                ASSERT_TRUE(capture.ok()) << responseFile;
                o = GetOriginal({"Tavrek.dll", nullptr, tempFolder.c_str()});
            }
            // Each combination starts with standard output as a host has it.
            clearerr(stdout);
        } else {
            o = GetOriginal({"Tavrek.dll", responseFile.c_str(), tempFolder.c_str()});
        }
        faults->Disarm();
    }

    EXPECT_EQ(o.result, result) << "last-error " << o.error;
    ++outcomes[o.result ? std::string("1") : "0/" + std::to_string(o.error)];
    if (result == 0) {
        std::string expected;
        for (DWORD e : errors)
            expected += (expected.empty() ? "" : " or ") + std::to_string(e);
        EXPECT_NE(std::find(errors.begin(), errors.end(), o.error), errors.end())
            << "last-error " << o.error << ", expected " << expected;
    }

    // On disk: the response, the one temporary file, the list.
    const std::vector<std::string> temps = JoxFiles(tempFolder);
    if (!tempFileMade) {
        EXPECT_TRUE(temps.empty()) << Join(temps, ",");
        EXPECT_EQ(PathExists(responseFile), c.responseAt != Place::NoFolder);
        EXPECT_EQ(ReadBytes(responseFile), "");
    } else if (temps.size() != 1) {
        ADD_FAILURE() << "temporary files: " << Join(temps, ",");
    } else {
        const std::string wholeResponse = temps[0] + "\r\nComputerList.txt\r\n";
        const std::string response = ReadBytes(responseFile);
        if (responseWhole) {
            EXPECT_EQ(response, wholeResponse);
        } else {
            EXPECT_TRUE(StartsWith(wholeResponse, response)) << response;
            EXPECT_LE(response.size(), responseRoom) << response;
        }
        const std::string list = ReadBytes(temps[0]);
        if (listWritten) {
            EXPECT_EQ(list, listBytes);
        } else if (!responseWhole) {
            EXPECT_EQ(list, "");
        } else {
            // What the disk took of it, and no more.
            EXPECT_TRUE(StartsWith(listBytes, list)) << list;
            EXPECT_LE(list.size(), listRoom);
        }
    }

    // The family calls, the log, and every block and list released once.
    const std::vector<std::string> journal = s.JournalLines();
    EXPECT_EQ(Join(s.Calls(), ","), Join(calls, ",")) << Join(journal, "\n");
    const std::vector<std::string> logLines = s.LogLines();
    ASSERT_EQ(logLines.size(), log.size()) << Join(logLines, "\n");
    for (size_t i = 0; i < log.size(); ++i) {
        stubcontrol::LogEntry e;
        ASSERT_TRUE(stubcontrol::ParseLog(logLines[i], &e)) << logLines[i];
        EXPECT_EQ(e.file, "Tavrek.cpp") << logLines[i];
        EXPECT_EQ(e.kind, log[i].first) << logLines[i];
        EXPECT_EQ(e.error, log[i].second) << logLines[i];
    }
    // Without the family side nothing is taken.
    const bool familyRan = calls.size() > 1;
    const int blocks = familyRan ? m.blocks : 0;
    const int lists = familyRan ? m.lists : 0;
    int taken = 0, freed = 0, deleted = 0;
    for (const std::string &line : stubcontrol::LinesOf(journal, "QelAlloc"))
        taken += stubcontrol::Field(line, "result") == "ptr";
    for (const std::string &line : stubcontrol::LinesOf(journal, "QelFreeAndClear"))
        freed += stubcontrol::Field(line, "block") == "ptr";
    for (const std::string &line : stubcontrol::LinesOf(journal, "QelDeleteComputerList"))
        deleted += stubcontrol::Field(line, "list") == "ptr";
    EXPECT_EQ(taken, blocks);
    EXPECT_EQ(freed, blocks);
    EXPECT_EQ(deleted, lists);
    const std::vector<std::string> created = stubcontrol::LinesOf(journal, "QelCreateComputerList");
    if (familyRan && !m.createFields.empty()) {
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ("result=" + stubcontrol::Field(created[0], "result") +
                      " count=" + stubcontrol::Field(created[0], "count"),
                  m.createFields);
    }
    EXPECT_EQ(faultkit::TheLedger().taken(faultkit::kFamilyBlock), blocks);
    EXPECT_EQ(faultkit::TheLedger().taken(faultkit::kFamilyList), lists);
    EXPECT_EQ(faultkit::TheLedger().Problems(), "");
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
    CleanAll();
}

// Every combination of the sources with the places that `onDisks` picks:
// those without a small disk, or those with one at least.
void FaultTable::RunAll(bool onDisks) {
    faultkit::FamilyFaults theFaults;
    ASSERT_TRUE(theFaults.applied());
    faults = &theFaults;

    // The platform's own answers for the folder that does not exist.
    SetLastError(0xdeadbeef);
    FILE *probe = fopen((missing + "\\response.txt").c_str(), "w");
    openError = GetLastError();
    ASSERT_EQ(probe, nullptr);
    char path[MAX_PATH];
    SetLastError(0xdeadbeef);
    ASSERT_EQ(GetTempFileNameA(missing.c_str(), "JOX", 0, path), 0u);
    tempNameError = GetLastError();

    // The lists are sized so that one page holds each source alone but
    // not both together.
    const std::string merged = MergedListBytes(Entries(LiveLines()), Entries(ReplicaLines()));
    ASSERT_GT(merged.size(), 4096u);
    ASSERT_LE(ListFileBytes(LiveLines()).size(), 4096u);
    ASSERT_LE(ListFileBytes(ReplicaLines()).size(), 4096u);

    int runs = 0;
    const Place places[] = {Place::Plain, Place::FullDisk, Place::OnePageLeft, Place::NoFolder};
    auto onDisk = [](Place p) { return p == Place::FullDisk || p == Place::OnePageLeft; };
    for (Live live : familycalls::kEveryLive)
        for (Replica replica : familycalls::kEveryReplica)
            for (Place listAt : places)
                for (Place responseAt : places)
                    for (bool toStdout : {false, true}) {
                        // Standard output is open already: no folder to miss.
                        if (toStdout && responseAt == Place::NoFolder)
                            continue;
                        if ((onDisk(listAt) || onDisk(responseAt)) != onDisks)
                            continue;
                        Run({live, replica, listAt, responseAt, toStdout});
                        ++runs;
                        if (HasFatalFailure())
                            return;
                    }
    std::string tally;
    for (const auto &outcome : outcomes)
        tally += " " + outcome.first + ":" + std::to_string(outcome.second);
    printf("fault table: %d combinations run; result[/last-error]:count%s\n", runs, tally.c_str());
}

TEST_F(FaultTable, EveryCombinationOfFailures) {
    RunAll(false);
}

TEST_F(FaultTable, EveryCombinationOfFailuresOnSmallDisks) {
    for (const Disk *d : {&full, &onePage})
        if (!d->usable())
            TAVREK_SKIP_OR_FAIL(d->why);
    // The platform's value for a write onto the full disk.
    std::string why;
    ASSERT_TRUE(full.WriteError(&diskFullError, &why)) << why;
    RunAll(true);
}

} // namespace
