// qelhost's crash report names the function, source file and line of the
// faulting address when the crashed driver's own PDB lies beside it: the
// misbehaving driver built like the driver, with its PDB
// (HostileDriverSymbols.dll), crashes in each export, and the line named
// is the crashing statement's, found in the driver's source. No line is
// named without a PDB, or with one of another build under the driver's
// PDB's name, or with GNU ld's PDB, which holds no lines.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "HostRun.h"
#include "ScratchFolder.h"
#include "TestFiles.h"

namespace {

using childprocess::Describe;
using hostrun::BinFile;
using hostrun::Scratch;

struct Mode {
    explicit Mode(const char *mode) { SetEnvironmentVariableA("HOSTILE_DRIVER_MODE", mode); }
    ~Mode() { SetEnvironmentVariableA("HOSTILE_DRIVER_MODE", nullptr); }
};

// The line of the crashing statement in `function` of the driver's
// source: its CRASH_IN_CRASH_MODE(); 0 when the source has none.
unsigned CrashLineOf(const std::vector<std::string> &source, const std::string &function) {
    bool inside = false;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i].find("__cdecl " + function + "(") != std::string::npos &&
            source[i].find('{') != std::string::npos)
            inside = true;
        else if (inside && source[i].find("CRASH_IN_CRASH_MODE();") != std::string::npos)
            return static_cast<unsigned>(i + 1);
        else if (inside && source[i] == "}")
            inside = false;
    }
    return 0;
}

// A folder of the scratch one holding the driver and, when `pdb` is not
// empty, that file as the driver's PDB.
std::string FolderWith(const char *name, const std::string &pdb) {
    const std::string folder = Scratch() + "\\" + name;
    testfiles::MakeFolders(folder);
    const std::string dll = folder + "\\HostileDriverSymbols.dll";
    EXPECT_TRUE(CopyFileA(BinFile("HostileDriverSymbols.dll").c_str(), dll.c_str(), FALSE))
        << childprocess::ErrorText(GetLastError());
    if (!pdb.empty()) {
        EXPECT_TRUE(CopyFileA(pdb.c_str(), (folder + "\\HostileDriverSymbols.pdb").c_str(), FALSE))
            << pdb << ": " << childprocess::ErrorText(GetLastError());
    }
    return dll;
}

TEST(CrashLine, NamesTheCrashingStatementWhenTheDriversOwnPdbLiesBesideIt) {
    // ctest names the source tree; a program run by hand knows where it
    // was built from. Either is a path of the Linux side, on drive Z:.
    const char *top = getenv("TAVREK_TEST_SOURCE_DIR");
    if (!top || !*top)
        top = TAVREK_SOURCE_DIR;
    std::string path = "Z:" + std::string(top) + "/tests/host/HostileDriver.c";
    for (char &c : path) {
        if (c == '/')
            c = '\\';
    }
    const std::vector<std::string> source = testfiles::LinesWithoutCR(testfiles::ReadBytes(path));
    ASSERT_FALSE(source.empty());
#ifdef __clang__
    const bool placesLines = true;
#else
    // GNU ld's PDBs hold the public symbols alone: nothing to name, and
    // nothing wrong may be named.
    const bool placesLines = false;
#endif
    struct Folder {
        const char *what;
        std::string dll;
        bool named;
    };
    const Folder folders[] = {
        {"its own PDB", FolderWith("own", BinFile("HostileDriverSymbols.pdb")), placesLines},
        {"no PDB", FolderWith("none", ""), false},
        {"another build's PDB", FolderWith("other", BinFile("qelhost.pdb")), false},
    };
    struct Export {
        const char *name;
        std::vector<std::string> command;
    };
    const Export exports[] = {{"QelResGetName", {"name"}},
                              {"QelResUsage", {"usage"}},
                              {"QelResGetOriginal", {"get-original", "-", Scratch()}}};
    Mode mode("crash");
    for (const Folder &folder : folders) {
        for (const Export &e : exports) {
            SCOPED_TRACE(std::string(folder.what) + ", " + e.name);
            const unsigned line = CrashLineOf(source, e.name);
            ASSERT_NE(line, 0u) << "HostileDriver.c has no crash in " << e.name;
            std::vector<std::string> args = {folder.dll};
            args.insert(args.end(), e.command.begin(), e.command.end());
            const childprocess::RunResult r = hostrun::RunHost(args);
            EXPECT_EQ(r.exitCode, QELHOST_EXIT_DRIVER_CRASHED) << Describe(r);
            const std::vector<std::string> lines = testfiles::LinesWithoutCR(r.err);
            std::vector<std::string> at;
            for (const std::string &l : lines) {
                if (l.rfind("qelhost: at ", 0) == 0)
                    at.push_back(l);
            }
            if (!folder.named) {
                EXPECT_TRUE(at.empty()) << Describe(r);
                continue;
            }
            ASSERT_EQ(at.size(), 1u) << Describe(r);
            // The PDB names the source from the top of the tree; DbgHelp
            // may put a folder before it (Wine's does).
            const std::regex named(
                "qelhost: at " + std::string(e.name) +
                "\\+0x[0-9A-F]+, (.*\\\\)?tests\\\\host\\\\HostileDriver\\.c:([0-9]+)");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(at[0], m, named)) << at[0];
            EXPECT_EQ(std::stoul(m[2].str()), line) << at[0];
            // Before the line of what to send, which stays the last.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("qelhost: send these lines", 0), 0u) << Describe(r);
        }
    }
}

} // namespace
