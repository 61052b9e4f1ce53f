// One get-original request through the driver and the stand-ins on a live
// reply and a replicated file made from the input; the list file must be
// the pairwise merge of the two.
//
// Input: byte 0 picks the reply count (mostly "all"), byte 1 where the
// rest splits into the active list text and the replicated file's text.
#include "FuzzLists.h"
#include "QelStub.h"
#include "Tavrek.h"
#include "TavrekPlatform.h"
#include "ScratchFolder.h"
#include "TestFiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string gFolder;

// A fuzz target has no test framework: a file it cannot use ends the run.
void WriteBytes(const std::string &path, const std::string &bytes) {
    if (!testfiles::TryWriteBytes(path, bytes))
        abort();
}

std::string ReadBytes(const std::string &path) {
    std::string bytes;
    if (!testfiles::TryReadBytes(path, bytes))
        abort();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gFolder = scratch::Root();
    mkdir((gFolder + "/tmp").c_str(), 0777);
    mkdir((gFolder + "/replica").c_str(), 0777);
    mkdir((gFolder + "/replica/COMPUTERLIST").c_str(), 0777);
    setenv("QELSTUB_ACTIVE_FILE", (gFolder + "/active.txt").c_str(), 1);
    setenv("QELSTUB_REPLICA_ROOT", (gFolder + "/replica").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384) // larger lists can overflow the 256 KiB reply
        return -1;
    const int mode = data[0] % 16;
    const size_t rest = size - 2;
    const size_t split = rest * data[1] / 255;
    const std::string active(reinterpret_cast<const char *>(data) + 2, split);
    const std::string replica(reinterpret_cast<const char *>(data) + 2 + split, rest - split);
    WriteBytes(gFolder + "/active.txt", active);
    WriteBytes(gFolder + "/replica/COMPUTERLIST/ComputerList.txt", replica);

    std::vector<reference::Entry> live = fuzzlists::AsHandedOver(fuzzlists::Parse(active));
    // Modes 0 and 1: the service reports a count of zero or less.
    if (mode < 2) {
        setenv("QELSTUB_REPLY_COUNT", mode ? "-1" : "0", 1);
        live.clear();
    } else if (mode == 2 && !live.empty()) {
        setenv("QELSTUB_REPLY_COUNT", "1", 1);
        live.resize(1);
    } else {
        unsetenv("QELSTUB_REPLY_COUNT");
    }
    const std::vector<reference::Entry> replicated =
        fuzzlists::AsHandedOver(fuzzlists::Parse(replica));

    const std::string response = gFolder + "/response.txt";
    const std::string temp = gFolder + "/tmp";
    char *argv[] = {const_cast<char *>("Tavrek.so"), const_cast<char *>(response.c_str()),
                    const_cast<char *>(temp.c_str()), nullptr};
    if (!QelResGetOriginal(3, argv)) {
        fprintf(stderr, "QelResGetOriginal failed, error %u\n", GetLastError());
        abort();
    }
    const std::string lines = ReadBytes(response);
    const std::string listPath = lines.substr(0, lines.find('\n'));
    const std::string actual = ReadBytes(listPath);
    scratch::Remove(listPath);
    const std::string expected = reference::MergedListBytes(live, replicated);
    if (actual != expected) {
        fprintf(stderr, "list file differs from the pairwise merge\n--- got (%zu bytes):\n%s\n"
                        "--- expected (%zu bytes):\n%s\n",
                actual.size(), actual.c_str(), expected.size(), expected.c_str());
        abort();
    }
    return 0;
}
