// The stand-ins without their settings: they must not pass for a working
// service. The client refuses every request with a text that says so, the
// replica side has no folder, and each DLL says once on standard error
// what it is.
#include "Harness.h"
#include "QelCommon.h"
#include "QelStub.h"

#include "ChildProcess.h"

#include <string.h>

#include <functional>

using namespace harness;
using namespace testfiles;

namespace {

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class Unconfigured : public FamilyTest {
protected:
    // unconfigured_host's two requests, with the folder `run` (made here,
    // with its tmp\ for the lists) as the current one and the response
    // file's, under these stand-in settings and no others. Both must
    // succeed: a stand-in short of its state makes no request fail.
    void RunTwoRequests(const std::string &host, const std::string &run,
                        const std::vector<std::pair<const char *, std::string>> &settings,
                        childprocess::RunResult *r) {
        stubcontrol::ClearAll();
        const std::string temp = run + "\\tmp";
        CreateDirectoryA(run.c_str(), nullptr);
        CreateDirectoryA(temp.c_str(), nullptr);
        for (const auto &setting : settings)
            stubcontrol::Set(setting.first, setting.second);
        *r = childprocess::Run(host, {"2", run + "\\response.txt", temp}, run);
        stubcontrol::ClearAll();
        ASSERT_EQ(r->exitCode, 0u) << childprocess::Describe(*r);
        const std::vector<std::string> results = testfiles::LinesWithoutCR(r->out);
        ASSERT_EQ(results.size(), 2u) << r->out;
        for (const std::string &line : results)
            EXPECT_EQ(line.substr(0, 9), "result=1 ") << line;
    }
};

TEST_F(Unconfigured, ControlRequestFailsWithTheStandInsOwnReason) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t qelResult; // QELSTUB_RESULT_OK: the request succeeds
    };
    const Row rows[] = {
        {"nothing set", [] {}, QELSTUB_RESULT_NOT_CONFIGURED},
        {"active file empty", [] { stubcontrol::Set("QELSTUB_ACTIVE_FILE", ""); },
         QELSTUB_RESULT_NOT_CONFIGURED},
        {"only the reachable default", [] { stubcontrol::Set("QELSTUB_UNREACHABLE", "0"); },
         QELSTUB_RESULT_NOT_CONFIGURED},
        {"only settings that give no service state",
         [this] {
             stubcontrol::Set("QELSTUB_LOG", Path("log.txt"));
             stubcontrol::Set("QELSTUB_JOURNAL", Path("journal.txt"));
             stubcontrol::Set("QELSTUB_REPLY_COUNT", "3");
             stubcontrol::Set("QELSTUB_REPLICA_ROOT", Path("replica"));
             stubcontrol::Set("QELSTUB_NO_REPLICA", "1");
         },
         QELSTUB_RESULT_NOT_CONFIGURED},
        // Configured: a service that cannot be reached, and one without
        // active computers.
        {"unreachable", [] { stubcontrol::Set("QELSTUB_UNREACHABLE", "1"); },
         QELSTUB_RESULT_UNREACHABLE},
        {"empty active file",
         [this] {
             WriteBytes(Path("empty.txt"), "");
             stubcontrol::Set("QELSTUB_ACTIVE_FILE", Path("empty.txt"));
         },
         QELSTUB_RESULT_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        stubcontrol::ClearAll();
        row.setup();
        std::vector<char> reply(4096, '\x5A');
        const std::vector<char> before = reply;
        ControlRequest r = {};
        r.cbSize = sizeof r;
        r.ResType = "ACTIVECOMPUTERLIST";
        r.pBuffer = reply.data();
        r.cbBuffer = static_cast<uint32_t>(reply.size());
        r.dwQelResult = 0xA5A5A5A5u;
        r.dwRemoteResult = 0xA5A5A5A5u;
        f().startup();
        SetLastError(0xdeadbeef);
        const int result = f().control(&r);
        const DWORD error = GetLastError();
        f().cleanup();
        EXPECT_EQ(r.dwQelResult, row.qelResult);
        if (row.qelResult == QELSTUB_RESULT_OK) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(error, 0xdeadbeefu);
            continue;
        }
        EXPECT_EQ(result, 0);
        if (row.qelResult != QELSTUB_RESULT_NOT_CONFIGURED)
            continue;
        EXPECT_EQ(error, QELSTUB_ERROR_NOT_CONFIGURED);
        EXPECT_EQ(r.dwRemoteResult, 0u);
        EXPECT_TRUE(reply == before) << "an unconfigured request changed the reply buffer";
    }
    const std::string text = f().errorString(QELSTUB_RESULT_NOT_CONFIGURED);
    EXPECT_TRUE(Contains(text, "stand-in is not configured")) << text;
    EXPECT_TRUE(Contains(text, "not the service's library")) << text;
}

TEST_F(Unconfigured, ReplicaSideHasNoFolderUntilItIsGivenOne) {
    struct Row {
        const char *what;
        const char *root;      // QELSTUB_REPLICA_ROOT, null: unset
        const char *noReplica; // QELSTUB_NO_REPLICA, null: unset
        int result;
    };
    const Row rows[] = {
        {"nothing set", nullptr, nullptr, 0},         {"root empty", "", nullptr, 0},
        {"no replica, said so", nullptr, "1", 0},     {"a root", "r", nullptr, 1},
        {"a root wins over no replica", "r", "1", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        stubcontrol::ClearAll();
        if (row.root)
            stubcontrol::Set("QELSTUB_REPLICA_ROOT", row.root);
        if (row.noReplica)
            stubcontrol::Set("QELSTUB_NO_REPLICA", row.noReplica);
        char folder[QEL_PATH_SIZE];
        memset(folder, 'x', sizeof folder);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(f().replicaFolder(folder, 0, "COMPUTERLIST"), row.result);
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
        if (row.result)
            EXPECT_EQ(std::string(folder), "r\\COMPUTERLIST\\");
        else
            EXPECT_EQ(folder[0], 'x') << "the folder buffer was written";
    }
}

// What a host sees on standard error, in the log and on disk when it loads
// the driver with the stand-ins and none of their service settings.
TEST_F(Unconfigured, DriverRequestsLogTheReasonAndEachStandInWarnsOnce) {
    const std::string host = ProgramFolder() + "\\unconfigured_host.exe";
    if (GetFileAttributesA(host.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << host << " is not built";
    const std::string warning = " (test stand-in, not the service's library): not configured";
    const std::string reason = f().errorString(QELSTUB_RESULT_NOT_CONFIGURED);
    const std::string logged = "error " + std::to_string(QELSTUB_ERROR_NOT_CONFIGURED) + " (";
    std::string systemText = childprocess::SystemMessage(QELSTUB_ERROR_NOT_CONFIGURED);
    if (!systemText.empty() && systemText.back() == '.')
        systemText.pop_back();

    struct Row {
        const char *what;
        bool logAndJournal; // settings that give the stand-ins no service state
    };
    for (const Row &row : {Row{"no settings at all", false}, Row{"only log and journal", true}}) {
        SCOPED_TRACE(row.what);
        const std::string run = Path(row.logAndJournal ? "with-log" : "bare");
        const std::string temp = run + "\\tmp";
        std::vector<std::pair<const char *, std::string>> settings;
        if (row.logAndJournal)
            settings = {{"QELSTUB_LOG", run + "\\log.txt"},
                        {"QELSTUB_JOURNAL", run + "\\journal.txt"}};
        childprocess::RunResult r;
        ASSERT_NO_FATAL_FAILURE(RunTwoRequests(host, run, settings, &r));

        // Nothing on disk says whether the service was asked: the result is
        // success and the list is empty, as with a service that has no
        // active computers and no replica. The warnings are what tells.
        const std::vector<std::string> temps = FilesIn(temp);
        ASSERT_EQ(temps.size(), 2u);
        for (const std::string &name : temps)
            EXPECT_EQ(ReadBytes(temp + "\\" + name), "") << name;

        const std::vector<std::string> err = testfiles::LinesWithoutCR(r.err);
        ASSERT_EQ(err.size(), 3u) << r.err;
        for (const char *dll : {"QelClient.dll", "QelCommon.dll", "QelComputerItem.dll"}) {
            int seen = 0;
            for (const std::string &line : err)
                seen += line.compare(0, strlen(dll) + warning.size(), dll + warning) == 0;
            EXPECT_EQ(seen, 1) << dll << " in:\n" << r.err;
        }
        EXPECT_TRUE(Contains(r.err, "QELSTUB_ACTIVE_FILE")) << r.err;
        EXPECT_TRUE(Contains(r.err, "QELSTUB_REPLICA_ROOT")) << r.err;

        if (!row.logAndJournal) {
            EXPECT_EQ(GetFileAttributesA((run + "\\log.txt").c_str()), INVALID_FILE_ATTRIBUTES);
            continue;
        }
        // One entry per request, naming the stand-in's reason.
        const std::vector<std::string> log = stubcontrol::FileLines(run + "\\log.txt");
        ASSERT_EQ(log.size(), 2u) << ReadBytes(run + "\\log.txt");
        for (const std::string &line : log) {
            EXPECT_TRUE(Contains(line, " Tavrek.cpp(")) << line;
            EXPECT_TRUE(Contains(line, logged + systemText + "): ")) << line;
            EXPECT_TRUE(Contains(line, "'" + reason + "'")) << line;
        }
        int controls = 0, folders = 0;
        for (const std::string &line : stubcontrol::FileLines(run + "\\journal.txt")) {
            const std::string call = stubcontrol::Call(line);
            if (call == "QelControl") {
                ++controls;
                EXPECT_EQ(stubcontrol::Field(line, "result"), "0") << line;
            }
            if (call == "QelGetReplicaFolder") {
                ++folders;
                EXPECT_EQ(stubcontrol::Field(line, "result"), "0") << line;
            }
        }
        EXPECT_EQ(controls, 2);
        EXPECT_EQ(folders, 2);
    }
}

// A setting that names a file or folder that is not there gives the
// driver no active computers or no replicated list, and a successful
// request: each stand-in that reads it says so once on standard error,
// with the variable and the path, log or no log.
TEST_F(Unconfigured, SettingThatNamesNothingIsToldOnceWithItsPath) {
    const std::string host = ProgramFolder() + "\\unconfigured_host.exe";
    if (GetFileAttributesA(host.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << host << " is not built";
    const std::string head = " (test stand-in, not the service's library): ";
    const std::string readme = "; see the stand-ins' README";
    const std::string activeFails = ", so every control request fails" + readme;
    const std::string noReplica = ", so there is no replicated list" + readme;
    struct Row {
        const char *what;
        std::string active, root; // the settings, inside the run's folder
        std::vector<std::string> err;
    };
    auto client = [&](const std::string &path, const std::string &why) {
        return "QelClient.dll" + head + "QELSTUB_ACTIVE_FILE names '" + path + "', " + why +
               activeFails;
    };
    auto common = [&](const std::string &path, const std::string &why) {
        return "QelCommon.dll" + head + "QELSTUB_REPLICA_ROOT names '" + path + "', " + why +
               noReplica;
    };
    const std::string missingActive = Path("no-such-active.txt");
    const std::string missingRoot = Path("no-such-replica");
    const std::string aFolder = Path("a-folder");
    const std::string aFile = Path("a-file.txt");
    CreateDirectoryA(aFolder.c_str(), nullptr);
    WriteBytes(aFile, "10.0.0.1\tALPHA\r\n");
    const Row rows[] = {
        {"both missing",
         missingActive,
         missingRoot,
         {client(missingActive, "which does not exist"),
          common(missingRoot, "which does not exist")}},
        {"a folder for the file, a file for the folder",
         aFolder,
         aFile,
         {client(aFolder, "which is a folder, not a file"),
          common(aFile, "which is not a folder")}},
        {"both there", aFile, aFolder, {}},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        childprocess::RunResult r;
        ASSERT_NO_FATAL_FAILURE(RunTwoRequests(
            host, Path("run" + std::to_string(n++)),
            {{"QELSTUB_ACTIVE_FILE", row.active}, {"QELSTUB_REPLICA_ROOT", row.root}}, &r));
        EXPECT_EQ(testfiles::LinesWithoutCR(r.err), row.err) << r.err;
    }
}

} // namespace
