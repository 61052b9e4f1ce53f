#include "Harness.h"

#include "QelCommon.h"
#include "QelComputerItem.h"

#include <ctype.h>

#include <algorithm>

namespace harness {

using contract::Entry;
using scratch::Remove;
using namespace testfiles;

namespace {

HMODULE LoadFromProgramFolder(const char *dll) {
    const std::string path = ProgramFolder() + "\\" + dll;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module)
        ADD_FAILURE() << "LoadLibraryA(" << path << ") failed, error " << GetLastError();
    return module;
}

template <typename F> void Bind(F &fn, HMODULE module, const char *name) {
    // With a null module the pointer just becomes null: the load has already reported its failure,
    // and one more for each export would bury it.
    fn = module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
    if (module && !fn)
        ADD_FAILURE() << "no export " << name;
}

} // namespace

const Driver &LoadDriver() {
    static Driver driver = [] {
        Driver d = {};
        d.module = LoadFromProgramFolder("Tavrek.dll");
        if (!d.module)
            return d;
        d.getName = reinterpret_cast<QelResGetNameFn>(GetProcAddress(d.module, "QelResGetName"));
        d.usage = reinterpret_cast<QelResUsageFn>(GetProcAddress(d.module, "QelResUsage"));
        d.getOriginal =
            reinterpret_cast<QelResGetOriginalFn>(GetProcAddress(d.module, "QelResGetOriginal"));
        return d;
    }();
    return driver;
}

const Family &LoadFamily() {
    static Family family = [] {
        Family fam = {};
        HMODULE common = LoadFromProgramFolder("QelCommon.dll");
        HMODULE client = LoadFromProgramFolder("QelClient.dll");
        HMODULE item = LoadFromProgramFolder("QelComputerItem.dll");
        Bind(fam.alloc, common, "QelAlloc");
        Bind(fam.freeAndClear, common, "QelFreeAndClear");
        Bind(fam.errorString, common, "QelGetErrorString");
        Bind(fam.replicaFolder, common, "QelGetReplicaFolder");
        Bind(fam.log, common, "QelLog");
        Bind(fam.journal, common, "QelStubJournal");
        Bind(fam.startup, client, "QelStartup");
        Bind(fam.control, client, "QelControl");
        Bind(fam.cleanup, client, "QelCleanup");
        Bind(fam.createList, item, "QelCreateComputerList");
        Bind(fam.deleteList, item, "QelDeleteComputerList");
        return fam;
    }();
    return family;
}

std::string ListFileBytes(const std::vector<std::string> &lines) {
    std::string bytes;
    for (const std::string &line : lines)
        bytes += line + TAVREK_TEXT_EOL;
    return bytes;
}

std::string Join(const std::vector<std::string> &parts, const char *sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? sep : "") + parts[i];
    return s;
}

// Broken pointers are reported without stopping: a null item is skipped, so the result can be
// shorter than count, and a null text becomes "". A null list or a count of 0 or less is simply
// empty, with no failure.
std::vector<Entry> Entries(const ComputerList *list) {
    std::vector<Entry> entries;
    if (!list || list->count <= 0)
        return entries;
    EXPECT_NE(list->items, nullptr);
    if (!list->items)
        return entries;
    for (int32_t i = 0; i < list->count; ++i) {
        const ComputerItem *item = list->items[i];
        EXPECT_NE(item, nullptr) << "item " << i;
        if (!item)
            continue;
        EXPECT_NE(item->name, nullptr) << "name of item " << i;
        EXPECT_NE(item->detail, nullptr) << "detail of item " << i;
        entries.push_back({item->detail ? item->detail : "", item->name ? item->name : ""});
    }
    return entries;
}

std::vector<std::string> AsLines(const std::vector<Entry> &entries) {
    std::vector<std::string> lines;
    for (const Entry &e : entries)
        lines.push_back(e.detail + "\t" + e.name);
    return lines;
}

std::string Describe(const std::vector<Entry> &entries) {
    std::string s = std::to_string(entries.size()) + " entries";
    for (const Entry &e : entries) {
        std::string detail = e.detail.size() > 40 ? e.detail.substr(0, 40) + "..." : e.detail;
        std::string name = e.name.size() > 40 ? e.name.substr(0, 40) + "..." : e.name;
        s += "\n  [" + detail + "] [" + name + "]";
    }
    return s;
}

// Needs a running test, since current_test_info() is null outside one. Suite "Sizes/Merge" with
// case "Fill/0" becomes "Sizes_Merge.Fill_0", so the slashes of parameterized tests make no
// subfolders.
std::string TestFolderName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    return name;
}

void Scratch::Init(bool quiet) {
    root = scratch::Root() + "\\" + TestFolderName();
    if (PathExists(root))
        Remove(root);
    tempDir = Path("tmp");
    response = Path("response.txt");
    journal = Path("journal.txt");
    log = Path("log.txt");
    replicaRoot = Path("replica");
    activeFile = Path("active.txt");
    MakeFolders(tempDir);
    if (!PathExists(tempDir))
        ADD_FAILURE() << "cannot make " << tempDir << ", error " << GetLastError();
    stubcontrol::ClearAll();
    if (!quiet) {
        stubcontrol::Set("QELSTUB_JOURNAL", journal);
        stubcontrol::Set("QELSTUB_LOG", log);
    }
    // Configured, so the stand-ins act as a service: no active computers
    // until SetActive, no replica folder until SetReplica.
    SetActive({});
    stubcontrol::Set("QELSTUB_NO_REPLICA", "1");
}

void Scratch::SetActive(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    WriteBytes(activeFile, text);
    stubcontrol::Set("QELSTUB_ACTIVE_FILE", activeFile);
}

std::string Scratch::ReplicaFile() const {
    return replicaRoot + "\\COMPUTERLIST\\ComputerList.txt";
}

void Scratch::SetReplica(const std::vector<std::string> &lines) {
    MakeFolders(replicaRoot + "\\COMPUTERLIST");
    WriteBytes(ReplicaFile(), ListFileBytes(lines));
    stubcontrol::Set("QELSTUB_REPLICA_ROOT", replicaRoot);
}

std::vector<std::string> Scratch::JournalLines() const {
    return testfiles::LinesWithoutCR(ReadBytes(journal));
}

std::vector<std::string> Scratch::Calls() const {
    std::vector<std::string> calls;
    for (const std::string &line : JournalLines())
        calls.push_back(stubcontrol::Call(line));
    return calls;
}

std::vector<std::string> Scratch::LogLines() const {
    return testfiles::LinesWithoutCR(ReadBytes(log));
}

Outcome GetOriginal(int argc, const char *const *argv) {
    const Driver &d = LoadDriver();
    // Set after LoadDriver, because loading can change the last-error value. If the driver never
    // sets one, the outcome shows 0xdeadbeef.
    SetLastError(0xdeadbeef);
    Outcome o;
    o.result = d.getOriginal(argc, const_cast<char **>(argv));
    // Read straight after the call, before another API call can overwrite it.
    o.error = GetLastError();
    return o;
}

void FamilyTest::SetUp() {
    family_ = &LoadFamily();
    const Family &fam = *family_;
    ASSERT_TRUE(fam.alloc && fam.freeAndClear && fam.errorString && fam.replicaFolder && fam.log &&
                fam.journal && fam.startup && fam.control && fam.cleanup && fam.createList &&
                fam.deleteList)
        << "the stand-ins are not all loaded";
    scratch_.Init(true);
    ASSERT_TRUE(PathExists(scratch_.root)) << scratch_.root << ", error " << GetLastError();
}

void FamilyTest::TearDown() {
    // Variables outlive the test, so they are cleared whether it passed or not.
    stubcontrol::ClearAll();
    // Kept for a look when the test failed.
    if (!HasFailure())
        scratch::Remove(scratch_.root);
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0) << "QelAlloc blocks left unreleased";
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0) << "computer lists left unreleased";
}

// Alpha and bravo recur in the replica list with other case and other details; DELTA and ECHO are
// only there.
const std::vector<std::string> kManyCallsLive = {"live-a\tALPHA", "live-b\tBRAVO",
                                                 "live-c\tCHARLIE"};
const std::vector<std::string> kManyCallsReplica = {"old-a\talpha", "old-d\tDELTA", "old-e\tECHO",
                                                    "old-b\tbravo"};

void InitForManyCalls(Scratch &s) {
    s.Init();
    s.SetActive(kManyCallsLive);
    s.SetReplica(kManyCallsReplica);
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    stubcontrol::Set("QELSTUB_LOG", "");
}

std::string RequestProblem(const std::string &response, const std::string &tempDir,
                           int expectedResult, const std::string &expectedList) {
    const char *argv[] = {"Tavrek.dll", response.c_str(), tempDir.c_str()};
    const Outcome o = GetOriginal(3, argv);
    if (o.result != expectedResult)
        return "result " + std::to_string(o.result) + ", last-error " + std::to_string(o.error);
    if (expectedResult == 0)
        return "";
    const std::string text = ReadBytes(response);
    const size_t end = text.find("\r\n");
    if (end == std::string::npos || text.substr(end) != "\r\nComputerList.txt\r\n")
        return "response \"" + text + "\"";
    const std::string temp = text.substr(0, end);
    const std::string list = ReadBytes(temp);
    scratch::Remove(temp);
    if (list != expectedList)
        return "list file " + temp + " holds \"" + list + "\"";
    return "";
}

} // namespace harness
