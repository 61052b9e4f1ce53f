// QelControl of the simulated service: the reply laid out in the caller's
// buffer, the refusals, and the configured failures.
#include "Harness.h"
#include "QelStub.h"

#include <string.h>

#include <algorithm>
#include <functional>

using namespace harness;
using namespace testfiles;
using contract::Entry;

namespace {

const uint32_t kUnsetWord = 0xA5A5A5A5u;
const uint32_t kHeader1 = 0x01020304u;
const uint32_t kHeader2 = 0x0A0B0C0Du;
const size_t kGuard = 64;

// `size` bytes for the reply and guard bytes behind them, all patterned;
// the header words set as a caller sets them.
struct ReplyBuffer {
    explicit ReplyBuffer(size_t size) : size(size), bytes(size + kGuard, 0xA5) {
        if (size >= 2 * sizeof(uint32_t)) {
            memcpy(&bytes[0], &kHeader1, sizeof kHeader1);
            memcpy(&bytes[4], &kHeader2, sizeof kHeader2);
        }
        initial = bytes;
    }
    char *data() { return reinterpret_cast<char *>(bytes.data()); }
    ComputerList *list() { return reinterpret_cast<ComputerList *>(bytes.data()); }
    // [p, p + n) lies inside the reply bytes.
    bool Inside(const void *p, size_t n) {
        const char *c = static_cast<const char *>(p);
        return c >= data() && n <= size && c - data() <= static_cast<ptrdiff_t>(size - n);
    }
    // The first byte from `from` on that differs from before the call; ""
    // if none does.
    std::string ChangeFrom(size_t from) const {
        for (size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != initial[i]) {
                char s[64];
                snprintf(s, sizeof s, "byte %u of %u changed from 0x%02X to 0x%02X",
                         static_cast<unsigned>(i), static_cast<unsigned>(size), initial[i],
                         bytes[i]);
                return s;
            }
        return "";
    }
    std::string Changes() const { return ChangeFrom(0); }
    std::string GuardChanges() const { return ChangeFrom(size); }
    size_t size;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> initial;
};

ControlRequest Request(ReplyBuffer &buffer) {
    ControlRequest r = {};
    r.cbSize = sizeof r;
    r.dwArg1 = 1;
    r.ResType = "ACTIVECOMPUTERLIST";
    r.dwArg7 = 5;
    r.pBuffer = buffer.data();
    r.cbBuffer = static_cast<uint32_t>(buffer.size);
    r.dwQelResult = kUnsetWord;
    r.dwRemoteResult = kUnsetWord;
    return r;
}

std::string Hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

class ControlTest : public FamilyTest {
protected:
    Outcome Control(ControlRequest *r) {
        f().startup();
        SetLastError(0xdeadbeef);
        Outcome o;
        o.result = f().control(r);
        o.error = GetLastError();
        f().cleanup();
        return o;
    }
    void SetActive(const std::string &bytes) {
        WriteBytes(Path("active.txt"), bytes);
        stubcontrol::Set("QELSTUB_ACTIVE_FILE", Path("active.txt"));
    }
    // The smallest cbBuffer whose request succeeds.
    uint32_t SmallestFit() {
        uint32_t low = sizeof(ComputerList), high = 1u << 24;
        while (low < high) {
            uint32_t mid = low + (high - low) / 2;
            ReplyBuffer buffer(mid);
            ControlRequest r = Request(buffer);
            if (Control(&r).result)
                high = mid;
            else
                low = mid + 1;
        }
        return low;
    }
};

std::string Lines(const std::vector<Entry> &entries) {
    std::string text;
    for (const Entry &e : entries)
        text += e.detail + "\t" + e.name + "\r\n";
    return text;
}

TEST_F(ControlTest, ReplyHoldsHeaderTableRecordsAndTextsInsideTheBuffer) {
    SetActive("live-a\tALPHA\r\nd1\td2\tBRAVO\n\nCHARLIE\rtrail\t\n");
    const std::vector<Entry> expected = {
        {"live-a", "ALPHA"}, {"d1\td2", "BRAVO"}, {"", "CHARLIE"}, {"trail", ""}};
    ReplyBuffer buffer(4096);
    ControlRequest r = Request(buffer);
    Outcome o = Control(&r);
    ASSERT_EQ(o.result, 1) << "error " << o.error << ", dwQelResult " << Hex(r.dwQelResult);
    EXPECT_EQ(o.error, 0xdeadbeefu);
    EXPECT_EQ(r.dwQelResult, QELSTUB_RESULT_OK);
    EXPECT_EQ(r.dwRemoteResult, 0u);

    ComputerList *list = buffer.list();
    EXPECT_EQ(list->dwHeader1, kHeader1);
    EXPECT_EQ(list->dwHeader2, kHeader2);
    ASSERT_EQ(list->count, 4);
    const size_t n = 4;
    // The table follows the header, the records follow the table, and the
    // texts follow the records.
    char *table = buffer.data() + sizeof(ComputerList);
    char *records = table + n * sizeof(ComputerItem *);
    char *texts = records + n * sizeof(ComputerItem);
    EXPECT_EQ(reinterpret_cast<char *>(list->items), table);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        ComputerItem *item = list->items[i];
        EXPECT_EQ(reinterpret_cast<char *>(item), records + i * sizeof(ComputerItem));
        for (const char *text : {item->name, item->detail}) {
            ASSERT_TRUE(buffer.Inside(text, 1)) << static_cast<const void *>(text);
            EXPECT_GE(text, texts);
            EXPECT_TRUE(buffer.Inside(text, strlen(text) + 1)) << "text runs past the buffer";
        }
    }
    EXPECT_EQ(Entries(list), expected) << Describe(Entries(list));
    EXPECT_EQ(buffer.GuardChanges(), "");
}

TEST_F(ControlTest, ReplyThatDoesNotFitIsRefusedByOneByte) {
    struct Row {
        const char *what;
        std::vector<Entry> entries;
    } rows[] = {
        {"one entry", {{"d", "N"}}},
        {"empty texts", {{"", ""}, {"", "X"}, {"Y", ""}}},
        {"long texts", {{std::string(3000, 'd'), std::string(700, 'n')}, {"x", "y"}}},
        {"many entries", {}},
    };
    for (int i = 0; i < 500; ++i)
        rows[3].entries.push_back({"seen " + std::to_string(i), "HOST-" + std::to_string(i)});

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SetActive(Lines(row.entries));
        // Header, a pointer and a record per entry, then both texts with
        // their NULs: nothing more, nothing less.
        size_t need = sizeof(ComputerList);
        for (const Entry &e : row.entries)
            need += sizeof(ComputerItem *) + sizeof(ComputerItem) + e.name.size() + 1 +
                    e.detail.size() + 1;
        const uint32_t fit = SmallestFit();
        EXPECT_EQ(fit, need);

        ReplyBuffer exact(fit);
        ControlRequest r = Request(exact);
        Outcome o = Control(&r);
        ASSERT_EQ(o.result, 1) << "error " << o.error;
        EXPECT_EQ(Entries(exact.list()), row.entries) << Describe(Entries(exact.list()));
        EXPECT_EQ(exact.GuardChanges(), "") << "reply written past cbBuffer";

        ReplyBuffer small(fit - 1);
        r = Request(small);
        o = Control(&r);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(r.dwQelResult, QELSTUB_RESULT_REPLY_TOO_LARGE) << Hex(r.dwQelResult);
        EXPECT_EQ(r.dwRemoteResult, 0u);
        EXPECT_EQ(small.Changes(), "") << "a refused reply changed the buffer";
    }
}

TEST_F(ControlTest, NoActiveComputersGiveAnEmptyReplyInTheSmallestBuffer) {
    struct Row {
        const char *what;
        std::function<void()> setup;
    };
    const Row rows[] = {
        {"empty file", [this] { SetActive(""); }},
        {"only line ends", [this] { SetActive("\r\n\n\r\r\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        stubcontrol::ClearAll();
        row.setup();
        ReplyBuffer buffer(sizeof(ComputerList));
        ControlRequest r = Request(buffer);
        Outcome o = Control(&r);
        ASSERT_EQ(o.result, 1) << "error " << o.error << ", dwQelResult " << Hex(r.dwQelResult);
        EXPECT_EQ(o.error, 0xdeadbeefu);
        EXPECT_EQ(buffer.list()->count, 0);
        EXPECT_EQ(buffer.list()->dwHeader1, kHeader1);
        EXPECT_EQ(buffer.GuardChanges(), "");
    }
}

TEST_F(ControlTest, MalformedRequestIsRefusedAndTheBufferLeftAlone) {
    struct Row {
        const char *what;
        std::function<void(ControlRequest &)> change;
        bool resultWords; // the record is large enough to take the result words
    };
    const Row rows[] = {
        {"cbSize 0", [](ControlRequest &r) { r.cbSize = 0; }, false},
        {"cbSize one short", [](ControlRequest &r) { r.cbSize = sizeof r - 1; }, false},
        {"cbSize one over", [](ControlRequest &r) { r.cbSize = sizeof r + 1; }, true},
        {"ResType null", [](ControlRequest &r) { r.ResType = nullptr; }, true},
        {"ResType empty", [](ControlRequest &r) { r.ResType = ""; }, true},
        {"ResType lower case", [](ControlRequest &r) { r.ResType = "activecomputerlist"; }, true},
        {"ResType with a space", [](ControlRequest &r) { r.ResType = "ACTIVECOMPUTERLIST "; },
         true},
        {"ResType of another kind", [](ControlRequest &r) { r.ResType = "COMPUTERLIST"; }, true},
        {"pBuffer null", [](ControlRequest &r) { r.pBuffer = nullptr; }, true},
        {"cbBuffer 0", [](ControlRequest &r) { r.cbBuffer = 0; }, true},
        {"cbBuffer smaller than the header",
         [](ControlRequest &r) { r.cbBuffer = sizeof(ComputerList) - 1; }, true},
    };
    SetActive("d\tN\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ReplyBuffer buffer(4096);
        ControlRequest r = Request(buffer);
        row.change(r);
        Outcome o = Control(&r);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(r.dwQelResult, row.resultWords ? QELSTUB_RESULT_BAD_REQUEST : kUnsetWord)
            << Hex(r.dwQelResult);
        EXPECT_EQ(r.dwRemoteResult, row.resultWords ? 0u : kUnsetWord) << Hex(r.dwRemoteResult);
        EXPECT_EQ(buffer.Changes(), "") << "a refused request changed the buffer";
    }

    Outcome o = Control(nullptr);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ControlTest, UnreachableServiceGivesTheConfiguredCodes) {
    struct Row {
        const char *config;
        uint32_t qelResult;
        uint32_t remoteResult;
        DWORD error;
    };
    const Row rows[] = {
        {"1", QELSTUB_RESULT_UNREACHABLE, 0x800706BAu, RPC_S_SERVER_UNAVAILABLE},
        {"7,0x800706BA,1722", 7, 0x800706BAu, 1722},
        {"-3,5,1460", 0xFFFFFFFDu, 5, ERROR_TIMEOUT},
        {"0x2002,0X0,0x7A", 0x2002, 0, ERROR_INSUFFICIENT_BUFFER},
        {"0,0,0", 0, 0, 0},
        // Not three numbers: the plain unreachable service.
        {"7,8", QELSTUB_RESULT_UNREACHABLE, 0x800706BAu, RPC_S_SERVER_UNAVAILABLE},
        {"yes", QELSTUB_RESULT_UNREACHABLE, 0x800706BAu, RPC_S_SERVER_UNAVAILABLE},
    };
    SetActive("d\tN\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.config);
        stubcontrol::Set("QELSTUB_UNREACHABLE", row.config);
        ReplyBuffer buffer(4096);
        ControlRequest r = Request(buffer);
        Outcome o = Control(&r);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, row.error);
        EXPECT_EQ(r.dwQelResult, row.qelResult) << Hex(r.dwQelResult);
        EXPECT_EQ(r.dwRemoteResult, row.remoteResult) << Hex(r.dwRemoteResult);
        EXPECT_EQ(buffer.Changes(), "") << "a failed request changed the buffer";
    }

    // "0" and empty reach the service.
    for (const char *config : {"0", ""}) {
        SCOPED_TRACE(std::string("QELSTUB_UNREACHABLE=") + config);
        stubcontrol::Set("QELSTUB_UNREACHABLE", config);
        ReplyBuffer buffer(4096);
        ControlRequest r = Request(buffer);
        Outcome o = Control(&r);
        EXPECT_EQ(o.result, 1) << "error " << o.error;
        EXPECT_EQ(buffer.list()->count, 1);
    }
}

TEST_F(ControlTest, ActiveFileThatCannotBeOpenedFailsWithTheOpenError) {
    CreateDirectoryA(Path("folder").c_str(), nullptr);
    const std::string rows[] = {
        Path("missing.txt"),
        Path("no-such-folder\\active.txt"),
        Path("folder"),
    };
    for (const std::string &path : rows) {
        SCOPED_TRACE(path);
        SetLastError(0xdeadbeef);
        HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD expected = GetLastError();
        ASSERT_EQ(probe, INVALID_HANDLE_VALUE);

        stubcontrol::Set("QELSTUB_ACTIVE_FILE", path);
        ReplyBuffer buffer(4096);
        ControlRequest r = Request(buffer);
        Outcome o = Control(&r);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, expected);
        EXPECT_EQ(r.dwQelResult, QELSTUB_RESULT_NO_ACTIVE_LIST) << Hex(r.dwQelResult);
        EXPECT_EQ(r.dwRemoteResult, 0u);
        EXPECT_EQ(buffer.Changes(), "");
    }
}

TEST_F(ControlTest, ReplyCountVariableSetsTheReportedCount) {
    const std::vector<Entry> all = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    struct Row {
        const char *config;
        int32_t count;
        size_t entries;
    };
    const Row rows[] = {{"-1", -1, 0}, {"-3", -3, 0}, {"0", 0, 0},
                        {"2", 2, 2},   {"3", 3, 3},   {"10", 3, 3}};
    SetActive(Lines(all));
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("QELSTUB_REPLY_COUNT=") + row.config);
        stubcontrol::Set("QELSTUB_REPLY_COUNT", row.config);
        ReplyBuffer buffer(4096);
        ControlRequest r = Request(buffer);
        Outcome o = Control(&r);
        ASSERT_EQ(o.result, 1) << "error " << o.error;
        EXPECT_EQ(buffer.list()->count, row.count);
        std::vector<Entry> expected(all.begin(), all.begin() + row.entries);
        EXPECT_EQ(Entries(buffer.list()), expected) << Describe(Entries(buffer.list()));
    }
}

TEST_F(ControlTest, LargeActiveListIsRepliedWhole) {
    std::vector<Entry> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back(
            {"detail-of-computer-" + std::to_string(i), "COMPUTER-" + std::to_string(i)});
    SetActive(Lines(many));
    // 1 MiB holds the reply with 32-bit pointers; 64-bit ones need twice that.
    ReplyBuffer buffer(sizeof(void *) == 4 ? 1 << 20 : 1 << 21);
    ControlRequest r = Request(buffer);
    Outcome o = Control(&r);
    ASSERT_EQ(o.result, 1) << "error " << o.error << ", dwQelResult " << Hex(r.dwQelResult);
    std::vector<Entry> got = Entries(buffer.list());
    ASSERT_EQ(got.size(), many.size());
    auto diff = std::mismatch(got.begin(), got.end(), many.begin());
    if (diff.first != got.end())
        ADD_FAILURE() << "entry " << (diff.first - got.begin()) << " is [" << diff.first->detail
                      << "] [" << diff.first->name << "], expected [" << diff.second->detail
                      << "] [" << diff.second->name << "]";
}

} // namespace
