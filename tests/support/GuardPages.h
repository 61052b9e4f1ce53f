// The tests' one guard-page allocator: runs of readable pages, each run
// followed by a page without access, so that a read or write that leaves
// its run shows at once. Over the Windows API, or mmap natively.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <stddef.h>
#include <string.h>

#include <string>

class GuardedPages {
public:
    // `count` runs of `pages` readable pages each.
    explicit GuardedPages(size_t count, size_t pages = 1) : run_((pages + 1) * PageSize()) {
        size_ = count * run_;
#ifdef _WIN32
        block_ = static_cast<char *>(
            VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
        void *block =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        block_ = block == MAP_FAILED ? nullptr : static_cast<char *>(block);
#endif
        for (size_t n = 0; block_ && n < count; ++n) {
#ifdef _WIN32
            DWORD old;
            if (!VirtualProtect(End(n), PageSize(), PAGE_NOACCESS, &old))
                ok_ = false;
#else
            if (mprotect(End(n), PageSize(), PROT_NONE) != 0)
                ok_ = false;
#endif
        }
    }
    ~GuardedPages() {
        if (!block_)
            return;
#ifdef _WIN32
        VirtualFree(block_, 0, MEM_RELEASE);
#else
        munmap(block_, size_);
#endif
    }
    GuardedPages(const GuardedPages &) = delete;
    GuardedPages &operator=(const GuardedPages &) = delete;

    bool ok() const {
        return block_ && ok_;
    }
    // The end of the n-th run: the first byte of its page without access.
    char *End(size_t n) const {
        return block_ + (n + 1) * run_ - PageSize();
    }

    static size_t PageSize() {
#ifdef _WIN32
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        return system.dwPageSize;
#else
        return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

private:
    size_t run_, size_ = 0;
    char *block_ = nullptr;
    bool ok_ = true;
};

// Texts that each end a page: the text, its terminator, then `gap` bytes
// of `fill` up to the page without access.
class PageEndTexts {
public:
    explicit PageEndTexts(size_t count) : pages_(count), count_(count) {}
    bool ok() const { return pages_.ok(); }
    char *Place(const std::string &text, size_t gap, char fill) {
        if (used_ == count_)
            return nullptr;
        char *at = pages_.End(used_++) - gap - 1 - text.size();
        memcpy(at, text.data(), text.size());
        at[text.size()] = '\0';
        memset(at + text.size() + 1, fill, gap);
        return at;
    }

private:
    GuardedPages pages_;
    size_t count_, used_ = 0;
};
