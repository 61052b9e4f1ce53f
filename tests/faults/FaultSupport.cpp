#include "FaultSupport.h"

#include "QelCommon.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

namespace faults {

namespace {

typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);
typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);

struct LedgerState {
    std::mutex lock;
    AllocFn alloc = nullptr;
    FreeFn freeAndClear = nullptr;
    CreateListFn createList = nullptr;
    DeleteListFn deleteList = nullptr;
    // Pointer -> times taken minus times released.
    std::map<const void *, int> blocks;
    std::map<const void *, int> lists;
    int blocksTaken = 0;
    int listsTaken = 0;
    std::vector<std::string> problems;
};
LedgerState gLedger;

std::string Hex(const void *p) {
    char text[16];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

void Take(std::map<const void *, int> &held, const void *p, int *taken, const char *what) {
    if (!p)
        return;
    ++*taken;
    if (held[p]++ != 0)
        gLedger.problems.push_back(std::string(what) + " " + Hex(p) +
                                   " handed out while still held");
}

void Release(std::map<const void *, int> &held, const void *p, const char *what) {
    if (!p)
        return;
    auto it = held.find(p);
    if (it == held.end() || it->second <= 0)
        gLedger.problems.push_back(std::string(what) + " " + Hex(p) +
                                   " released but not held (twice, or never taken)");
    else
        --it->second;
}

void *LedgerAlloc(int size) {
    void *block = gLedger.alloc(size);
    std::lock_guard<std::mutex> hold(gLedger.lock);
    Take(gLedger.blocks, block, &gLedger.blocksTaken, "block");
    return block;
}

void LedgerFreeAndClear(void **ppBlock, uint32_t flags) {
    {
        std::lock_guard<std::mutex> hold(gLedger.lock);
        if (ppBlock)
            Release(gLedger.blocks, *ppBlock, "block");
    }
    gLedger.freeAndClear(ppBlock, flags);
}

int LedgerCreateList(FILE *stream, ComputerList **ppList) {
    const int result = gLedger.createList(stream, ppList);
    std::lock_guard<std::mutex> hold(gLedger.lock);
    if (ppList)
        Take(gLedger.lists, *ppList, &gLedger.listsTaken, "list");
    return result;
}

void LedgerDeleteList(ComputerList **ppList) {
    {
        std::lock_guard<std::mutex> hold(gLedger.lock);
        if (ppList)
            Release(gLedger.lists, *ppList, "list");
    }
    gLedger.deleteList(ppList);
}

} // namespace

ReleaseLedger::ReleaseLedger() {
    HMODULE driver = harness::LoadDriver().module;
    patches_[0].reset(new ImportPatch(driver, "QelCommon.dll", "QelAlloc",
                                      reinterpret_cast<void *>(&LedgerAlloc)));
    patches_[1].reset(new ImportPatch(driver, "QelCommon.dll", "QelFreeAndClear",
                                      reinterpret_cast<void *>(&LedgerFreeAndClear)));
    patches_[2].reset(new ImportPatch(driver, "QelComputerItem.dll", "QelCreateComputerList",
                                      reinterpret_cast<void *>(&LedgerCreateList)));
    patches_[3].reset(new ImportPatch(driver, "QelComputerItem.dll", "QelDeleteComputerList",
                                      reinterpret_cast<void *>(&LedgerDeleteList)));
    gLedger.alloc = reinterpret_cast<AllocFn>(patches_[0]->original());
    gLedger.freeAndClear = reinterpret_cast<FreeFn>(patches_[1]->original());
    gLedger.createList = reinterpret_cast<CreateListFn>(patches_[2]->original());
    gLedger.deleteList = reinterpret_cast<DeleteListFn>(patches_[3]->original());
    Clear();
}

ReleaseLedger::~ReleaseLedger() {
    for (auto &patch : patches_)
        patch.reset();
}

bool ReleaseLedger::applied() const {
    for (const auto &patch : patches_)
        if (!patch || !patch->applied())
            return false;
    return true;
}

void ReleaseLedger::Clear() {
    std::lock_guard<std::mutex> hold(gLedger.lock);
    gLedger.blocks.clear();
    gLedger.lists.clear();
    gLedger.blocksTaken = 0;
    gLedger.listsTaken = 0;
    gLedger.problems.clear();
}

std::string ReleaseLedger::Problems() const {
    std::lock_guard<std::mutex> hold(gLedger.lock);
    std::vector<std::string> all = gLedger.problems;
    for (const auto &held : gLedger.blocks)
        if (held.second > 0)
            all.push_back("block " + Hex(held.first) + " never released");
    for (const auto &held : gLedger.lists)
        if (held.second > 0)
            all.push_back("list " + Hex(held.first) + " never released");
    return harness::Join(all, "; ");
}

int ReleaseLedger::blocksTaken() const {
    std::lock_guard<std::mutex> hold(gLedger.lock);
    return gLedger.blocksTaken;
}

int ReleaseLedger::listsTaken() const {
    std::lock_guard<std::mutex> hold(gLedger.lock);
    return gLedger.listsTaken;
}

TightDisk TightDisk::FromEnvironment(const char *variable, size_t freeBytes) {
    TightDisk disk;
    const char *path = getenv(variable);
    if (!path || !*path) {
        disk.why = std::string(variable) + " not set (run through ctest)";
        return disk;
    }
    disk.path = path;
    disk.Clean(); // what an earlier run left behind
    disk.path.clear();
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(path, &available, nullptr, nullptr)) {
        disk.why = std::string(path) + " is not mounted (the fixture needs root)";
        return disk;
    }
    if (available.QuadPart != freeBytes) {
        disk.why = std::string(path) + " has " + std::to_string(available.QuadPart) +
                   " bytes free, not " + std::to_string(freeBytes) +
                   " (the fixture needs root)";
        return disk;
    }
    disk.path = path;
    disk.freeBytes = freeBytes;
    return disk;
}

void TightDisk::Clean() const {
    if (path.empty())
        return;
    for (const std::string &name : harness::FilesIn(path))
        if (name != ".fill")
            DeleteFileA((path + "\\" + name).c_str());
}

const std::vector<std::string> kManyCallsLive = {"live-a\tALPHA", "live-b\tBRAVO",
                                                 "live-c\tCHARLIE"};
const std::vector<std::string> kManyCallsReplica = {"old-a\talpha", "old-d\tDELTA", "old-e\tECHO",
                                                    "old-b\tbravo"};

void InitForManyCalls(harness::Scratch &s) {
    s.Init();
    s.SetActive(kManyCallsLive);
    s.SetReplica(kManyCallsReplica);
    harness::SetEnv("QELSTUB_JOURNAL", "");
    harness::SetEnv("QELSTUB_LOG", "");
}

std::vector<reference::Entry> Entries(const std::vector<std::string> &lines) {
    std::vector<reference::Entry> entries;
    for (const std::string &line : lines) {
        const size_t tab = line.rfind('\t');
        if (tab == std::string::npos)
            entries.push_back({"", line});
        else
            entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return entries;
}

std::string RequestProblem(const std::string &response, const std::string &tempDir,
                           int expectedResult, const std::string &expectedList) {
    const char *argv[] = {"Tavrek.dll", response.c_str(), tempDir.c_str()};
    const harness::Outcome o = harness::GetOriginal(3, argv);
    if (o.result != expectedResult)
        return "result " + std::to_string(o.result) + ", last-error " + std::to_string(o.error);
    if (expectedResult == 0)
        return "";
    const std::string text = harness::ReadFile(response);
    const size_t end = text.find("\r\n");
    if (end == std::string::npos || text.substr(end) != "\r\nComputerList.txt\r\n")
        return "response \"" + text + "\"";
    const std::string temp = text.substr(0, end);
    const std::string list = harness::ReadFile(temp);
    DeleteFileA(temp.c_str());
    if (list != expectedList)
        return "list file " + temp + " holds \"" + list + "\"";
    return "";
}

std::vector<std::string> LinesOf(const std::vector<std::string> &journal, const char *call) {
    std::vector<std::string> lines;
    const std::string prefix = std::string(call) + " ";
    for (const std::string &line : journal)
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

bool ParseLog(const std::string &entry, LogEntry *parsed) {
    static const std::regex form(R"(Tavrek\.cpp\((\d+)\) error (\d+) \(.*\): (.*)$)");
    std::smatch m;
    if (!std::regex_search(entry, m, form))
        return false;
    parsed->line = std::stoi(m[1]);
    parsed->error = std::stoul(m[2]);
    parsed->message = m[3];
    parsed->kind = parsed->message.substr(0, parsed->message.find('('));
    return true;
}

void EmptyFolder(const std::string &folder) {
    for (const std::string &name : harness::FilesIn(folder))
        DeleteFileA((folder + "\\" + name).c_str());
}

StdoutToFile::StdoutToFile(const std::string &path) {
    fflush(stdout);
    saved_ = _dup(_fileno(stdout));
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return;
    redirected_ = _dup2(fd, _fileno(stdout)) == 0;
    _close(fd);
}

StdoutToFile::~StdoutToFile() {
    // Whatever the driver left in the buffer belongs to the file.
    fflush(stdout);
    if (saved_ >= 0) {
        _dup2(saved_, _fileno(stdout));
        _close(saved_);
    }
    clearerr(stdout);
}

// Each test program works in a folder of its own process, so that two
// runs of the suites in one build tree (two ctest runs at once) never
// share scratch files. Removed again when every test passed.
class ProcessFolder : public ::testing::Environment {
    void SetUp() override {
        char cwd[MAX_PATH];
        GetCurrentDirectoryA(sizeof cwd, cwd);
        parent_ = cwd;
        folder_ = parent_ + "\\run-" + std::to_string(GetCurrentProcessId());
        harness::RemoveTree(folder_);
        CreateDirectoryA(folder_.c_str(), nullptr);
        SetCurrentDirectoryA(folder_.c_str());
    }
    void TearDown() override {
        SetCurrentDirectoryA(parent_.c_str());
        if (::testing::UnitTest::GetInstance()->Passed())
            harness::RemoveTree(folder_);
    }
    std::string parent_, folder_;
};
const auto *const kProcessFolder = ::testing::AddGlobalTestEnvironment(new ProcessFolder);

} // namespace faults
