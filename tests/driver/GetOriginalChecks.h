// What the get-original cases share (GetOriginalTest.cpp,
// GetOriginalLogTest.cpp, LongFolderTest.cpp): the stand-ins' lists, the
// one temporary file, nothing left outstanding, and the driver's log
// entries read back.
#pragma once

#include "FamilyCalls.h"
#include "Harness.h"
#include "StubControl.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace getoriginal {

inline const std::vector<std::string> kActive = {"live-a\tALPHA", "live-b\tBRAVO"};
inline const std::vector<std::string> kReplica = {"old-a\talpha", "old-c\tCHARLIE"};

inline std::string OnlyTempFile(const harness::Scratch &s) {
    std::vector<std::string> files = s.TempFiles();
    if (files.size() != 1) {
        ADD_FAILURE() << "temporary folder holds " << files.size()
                      << " files: " << harness::Join(files, ",");
        return "";
    }
    return s.tempDir + "\\" + files[0];
}

inline void ExpectNothingOutstanding() {
    ASSERT_NE(stubcontrol::BlocksOutstanding(), -1) << "QelCommon.dll has no counter";
    ASSERT_NE(stubcontrol::ListsOutstanding(), -1) << "QelComputerItem.dll has no counter";
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0) << "reply blocks not released";
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0) << "replicated lists not released";
}

inline std::string WindowsPath(const std::string &unixPath) {
    std::string path = "Z:" + unixPath;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The source line a log entry names must be the QelLog call itself.
inline void ExpectLogCallSite(int line) {
    // ctest names the source tree; a program run by hand knows where it
    // was built from.
    const char *source = getenv("TAVREK_TEST_SOURCE_DIR");
    if (!source || !*source)
        source = TAVREK_SOURCE_DIR;
    std::vector<std::string> lines =
        testfiles::Lines(testfiles::ReadBytes(WindowsPath(source) + "\\src\\Tavrek.cpp"));
    ASSERT_GT(line, 0);
    ASSERT_LE(line, static_cast<int>(lines.size()));
    EXPECT_NE(lines[line - 1].find("QelLog("), std::string::npos)
        << "line " << line << ": " << lines[line - 1];
}

// A log entry of the driver: it names its source file by that file's own
// name, never a path.
inline stubcontrol::LogEntry ParseLog(const std::string &entry) {
    stubcontrol::LogEntry e;
    if (!stubcontrol::ParseLog(entry, &e))
        ADD_FAILURE() << "log entry of unexpected form: " << entry;
    EXPECT_EQ(e.file, "Tavrek.cpp") << entry;
    return e;
}

} // namespace getoriginal
