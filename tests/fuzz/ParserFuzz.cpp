// QelCreateComputerList of the stand-in on any text: the list it gives
// must be the text's entries by the list rules, and release cleanly.
#include "FuzzLists.h"
#include "QelComputerItem.h"
#include "QelStub.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // fmemopen refuses an empty buffer: a file of no bytes instead.
    FILE *stream = size ? fmemopen(const_cast<char *>(text.data()), size, "rb") : tmpfile();
    if (!stream)
        abort();
    ComputerList *list = nullptr;
    const int result = QelCreateComputerList(stream, &list);
    fclose(stream);
    if (!result || !list || list->count < 0) {
        fprintf(stderr, "QelCreateComputerList gave %d, list %p\n", result, static_cast<void *>(list));
        abort();
    }
    const std::vector<reference::Entry> expected = fuzzlists::AsHandedOver(fuzzlists::Parse(text));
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
    QelDeleteComputerList(&list);
    if (list || QelStubListsOutstanding() != 0)
        abort();
    return 0;
}
