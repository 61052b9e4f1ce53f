// The three stand-ins loaded from the test program's folder, as a host
// loads them, and a scratch folder for each test.
#pragma once

#include "TestPlatform.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "QelRecords.h"
#include "ScratchFolder.h"
#include "StubControl.h"
#include "TestFiles.h"

namespace family {

struct Family {
    // QelCommon.dll
    void *(*alloc)(int);
    void (*freeAndClear)(void **, uint32_t);
    const char *(*errorString)(uint32_t);
    int (*replicaFolder)(char *, uint32_t, const char *);
    int (*log)(const char *, int, uint32_t, const char *, ...);
    void (*journal)(const char *, ...);
    // QelClient.dll
    int (*startup)(void);
    int (*control)(ControlRequest *);
    void (*cleanup)(void);
    // QelComputerItem.dll
    int (*createList)(FILE *, ComputerList **);
    void (*deleteList)(ComputerList **);
};

// Loaded once per process; a test fails if a DLL or export is missing.
const Family &Load();

using testfiles::ProgramFolder;
using testfiles::ReadBytes;                                         // "" if missing
void WriteBytes(const std::string &path, const std::string &bytes); // binary

// One entry of a list: what a list file line means.
struct Entry {
    std::string detail;
    std::string name;
    bool operator==(const Entry &o) const { return detail == o.detail && name == o.name; }
};
std::string Describe(const std::vector<Entry> &entries);
// The entries of a list, checking every pointer is set.
std::vector<Entry> Entries(const ComputerList *list);

// Each test starts with its own empty scratch folder and the stand-ins
// configured as a service with no active computers and no replica folder
// (every other variable unset), and ends with every block and list
// released.
class FamilyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void ConfigureEmptyService();
    void TearDown() override;
    std::string Path(const std::string &name) const { return folder_ + TAVREK_SEP + name; }
    const Family &f() const { return *family_; }

    std::string folder_;
    const Family *family_ = nullptr;
};

} // namespace family
