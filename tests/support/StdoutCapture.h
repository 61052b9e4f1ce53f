// Standard output of the process sent to a file for the object's life, in
// text mode, as a host that names no response file may have it. Whatever
// is still in the stream's buffer at the end belongs to the file. The
// stream's error indicator is left as the writes left it, so that a test
// can see what the next request makes of it.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

class StdoutToFile {
public:
    explicit StdoutToFile(const std::string &path) {
        fflush(stdout);
        saved_ = _dup(_fileno(stdout));
        const int fd =
            _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
        if (fd < 0)
            return;
        redirected_ = _dup2(fd, _fileno(stdout)) == 0;
        _close(fd);
    }
    ~StdoutToFile() {
        fflush(stdout);
        if (saved_ >= 0) {
            _dup2(saved_, _fileno(stdout));
            _close(saved_);
        }
    }
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;

    bool ok() const { return saved_ >= 0 && redirected_; }

private:
    int saved_ = -1;
    bool redirected_ = false;
};
