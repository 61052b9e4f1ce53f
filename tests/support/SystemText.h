// The system's text for an error with its inserts (%1, ...) filled by the
// system itself, the way qelhost must show it: with the file it concerns,
// or, when there is none, with each insert and the space beside it cut.
// Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace systemtext {

inline std::string Filled(DWORD error, const char *subject) {
    // Stands for "no subject": cut afterwards with its space.
    static const char kMarker[] = "\x01";
    DWORD_PTR args[9];
    for (DWORD_PTR &arg : args)
        arg = reinterpret_cast<DWORD_PTR>(subject ? subject : kMarker);
    char text[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                             error, 0, text, sizeof text, reinterpret_cast<va_list *>(args));
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    if (n == 0)
        return "(no system message)";
    std::string s(text, n);
    if (!subject) {
        for (const char *cut : {" \x01", "\x01 ", "\x01"}) {
            size_t at;
            while ((at = s.find(cut)) != std::string::npos)
                s.erase(at, std::char_traits<char>::length(cut));
        }
    }
    return s;
}

// "error N: text", as qelhost's status lines give it.
inline std::string ErrorLine(DWORD error, const char *subject) {
    return "error " + std::to_string(error) + ": " + Filled(error, subject);
}

} // namespace systemtext
