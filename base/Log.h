#pragma once

#include <iostream>
#include <sstream>
#include <string>

// The daemon's log is plain lines: progress on standard output, errors on
// standard error. A line is formatted first and written in one piece, so that
// lines from CDM threads never interleave with the command thread's.
namespace logging {

template <typename... Args>
std::string line(const Args&... args) {
    std::ostringstream text;
    (text << ... << args);
    text << '\n';
    return text.str();
}

template <typename... Args>
void out(const Args&... args) {
    const std::string text = line(args...);
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

template <typename... Args>
void err(const Args&... args) {
    const std::string text = line(args...);
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

}  // namespace logging
