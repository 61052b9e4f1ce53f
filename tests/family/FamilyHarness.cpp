/*
 * Resolves the exports of three DLLs into one function table and wraps each test in a fixture
 * built on it. SetUp fetches the table, clears the stub settings, makes a folder named after the
 * test and configures an empty service there. TearDown clears the settings again, removes the
 * folder if nothing failed and checks that no block or list is outstanding. Entries copies a
 * returned list into plain strings that outlive it, and Describe prints those for failure
 * messages.
 */
#include "FamilyHarness.h"

namespace family {

namespace {

HMODULE LoadFromProgramFolder(const char *dll) {
    std::string path = ProgramFolder() + TAVREK_SEP + dll;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module)
        ADD_FAILURE() << "LoadLibraryA(" << path << ") failed, error " << GetLastError();
    return module;
}

// A null module leaves fn null without another failure, so a missing DLL is reported once and not
// again for each of its exports.
template <typename F> void Bind(F &fn, HMODULE module, const char *name) {
    fn = module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
    if (module && !fn)
        ADD_FAILURE() << "no export " << name;
}

} // namespace

const Family &Load() {
    // The lambda runs on the first call only and is not retried, so a load failure is recorded
    // against that one test. The pointer check in SetUp is what fails the later ones.
    static Family family = [] {
        Family fam = {};
        HMODULE common = LoadFromProgramFolder(TAVREK_MODULE("QelCommon"));
        HMODULE client = LoadFromProgramFolder(TAVREK_MODULE("QelClient"));
        HMODULE item = LoadFromProgramFolder(TAVREK_MODULE("QelComputerItem"));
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

void WriteBytes(const std::string &path, const std::string &bytes) {
    ASSERT_TRUE(testfiles::TryWriteBytes(path, bytes)) << path;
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
        // A null item is reported and skipped, so the result can be shorter than count.
        if (!item)
            continue;
        EXPECT_NE(item->name, nullptr) << "name of item " << i;
        EXPECT_NE(item->detail, nullptr) << "detail of item " << i;
        entries.push_back({item->detail ? item->detail : "", item->name ? item->name : ""});
    }
    return entries;
}

void FamilyTest::SetUp() {
    family_ = &Load();
    const Family &fam = *family_;
    ASSERT_TRUE(fam.alloc && fam.freeAndClear && fam.errorString && fam.replicaFolder && fam.log &&
                fam.journal && fam.startup && fam.control && fam.cleanup && fam.createList &&
                fam.deleteList)
        << "the stand-ins are not all loaded";
    stubcontrol::ClearAll();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Characters such as the '/' in parameterized test names would not fit in a single folder
    // name.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    folder_ = scratch::Root() + TAVREK_SEP + name;
    // CreateDirectoryA fails if the folder exists, so a test that gets past this line starts with
    // an empty one.
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_ << ", error " << GetLastError();
    ConfigureEmptyService();
}

void FamilyTest::ConfigureEmptyService() {
    WriteBytes(Path("no-active.txt"), "");
    // An empty file means a service without active computers; with the variable unset, requests
    // would fail as not configured.
    stubcontrol::Set("QELSTUB_ACTIVE_FILE", Path("no-active.txt"));
    stubcontrol::Set("QELSTUB_NO_REPLICA", "1");
}

void FamilyTest::TearDown() {
    stubcontrol::ClearAll();
    // Kept for a look when the test failed.
    if (!HasFailure())
        scratch::Remove(folder_);
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0) << "QelAlloc blocks left unreleased";
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0) << "computer lists left unreleased";
}

} // namespace family
