// The stand-ins' parse of a list text (family/stub/ListText.c, which
// QelCreateComputerList runs) on any text: the list it gives must be the
// text's entries by the list rules, and release cleanly.
#include "FuzzLists.h"
#include "ListText.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // fmemopen refuses an empty buffer: a file of no bytes instead.
    FILE *stream = size ? fmemopen(const_cast<char *>(text.data()), size, "rb") : tmpfile();
    if (!stream)
        abort();
    ComputerList *list = StubReadList(stream, 0);
    fclose(stream);
    if (!list || list->count < 0) {
        fprintf(stderr, "StubReadList gave list %p\n", static_cast<void *>(list));
        abort();
    }
    const std::vector<contract::Entry> expected = fuzzlists::AsHandedOver(fuzzlists::Parse(text));
    if (static_cast<size_t>(list->count) != expected.size()) {
        fprintf(stderr, "%d entries, expected %zu\n", list->count, expected.size());
        abort();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const ComputerItem *item = list->items[i];
        if (expected[i].name != item->name || expected[i].detail != item->detail) {
            fprintf(stderr, "entry %zu: [%s] [%s], expected [%s] [%s]\n", i, item->detail,
                    item->name, expected[i].detail.c_str(), expected[i].name.c_str());
            abort();
        }
    }
    // Released whole: the leak checker at the run's end sees what is not.
    StubFreeList(list);
    return 0;
}
