#include "platform/system/ScriptFirstLine.h"

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int parseScriptFirstLine(std::string_view head, ScriptFirstLine& line) {
    // What the kernel holds: the first bytes, zeros after the file's end.
    char buffer[kScriptHeadBytes] = {};
    std::copy_n(head.data(), std::min(head.size(), kScriptHeadBytes), buffer);
    if (buffer[0] != '#' || buffer[1] != '!') {
        line = ScriptFirstLine();
        return 0;
    }
    const std::size_t last = kScriptHeadBytes - 1;
    // The first position from `from` to `to` (both included) that is no blank, or kNone.
    const auto firstNotBlank = [&](std::size_t from, std::size_t to) {
        for (; from <= to; ++from)
            if (!blank(buffer[from])) return from;
        return kNone;
    };
    // The first blank or zero byte from `from` to `to` (both included), or kNone.
    const auto firstEnd = [&](std::size_t from, std::size_t to) {
        for (; from <= to; ++from)
            if (blank(buffer[from]) || buffer[from] == '\0') return from;
        return kNone;
    };

    std::size_t end = kNone;
    for (std::size_t i = 0; i < kScriptHeadBytes && buffer[i] != '\0'; ++i) {
        if (buffer[i] == '\n') {
            end = i;
            break;
        }
    }
    if (end == kNone) {
        const std::size_t start = firstNotBlank(2, last);
        if (start == kNone || firstEnd(start, last) == kNone) return ENOEXEC;
        // Without a newline the line stops short of the buffer's last byte.
        end = last;
    }
    while (blank(buffer[end - 1])) --end;
    const std::size_t name = firstNotBlank(2, end);
    if (name == kNone || name == end) return ENOEXEC;
    const std::size_t separator = firstEnd(name, end);
    std::size_t argument = kNone;
    if (separator != kNone && buffer[separator] != '\0') argument = firstNotBlank(separator, end);
    buffer[end] = '\0';
    if (argument != kNone) buffer[separator] = '\0';

    ScriptFirstLine read;
    read.interpreter = buffer + name;
    // An empty name: the kernel finds no such file.
    if (read.interpreter.empty()) return ENOEXEC;
    if (argument != kNone) {
        read.hasArgument = true;
        read.argument = buffer + argument;
    }
    line = std::move(read);
    return 0;
}

}  // namespace platform
