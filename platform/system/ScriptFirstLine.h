#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The first line of a program file that starts with "#!", read exactly as Linux's script
// loader reads it: the interpreter the kernel runs and the one argument it hands that
// interpreter before the script. Whoever judges what a script starts judges this reading, so
// what is judged is what runs.
//
// The kernel looks at the file's first 256 bytes only (zeros past the end of a shorter file).
// The line ends at the first newline among them (looked for up to the first zero byte); with
// none, it ends before the last of the 256 bytes, and an interpreter's name that no blank,
// tab or zero byte ends within them is taken as cut off: the kernel refuses the file
// (ENOEXEC). Blanks and tabs before the name and at the end of the line are dropped; the name
// ends at the first blank, tab or zero byte; the argument is the rest of the line from its
// first character that is no blank or tab, up to a zero byte. A line ending in blanks and a
// zero byte hands the interpreter an empty argument.
//
// Errors: an errno-style number, 0 for success; the out argument is defined only then.
namespace platform {

struct ScriptFirstLine {
    // Empty for a file that is no script (its first two bytes are not "#!").
    std::string interpreter;
    // Whether the interpreter is handed an argument before the script (perhaps an empty one).
    bool hasArgument = false;
    std::string argument;
};

// How much of a file's start the kernel reads to find its interpreter.
constexpr std::size_t kScriptHeadBytes = 256;

// Reads the line from a file's first bytes (the first kScriptHeadBytes; all of a shorter
// file). ENOEXEC for a file that starts with "#!" but names no interpreter the kernel would
// run: none at all, an empty name, or one cut off.
int parseScriptFirstLine(std::string_view head, ScriptFirstLine& line);

// The same, read from the file open at `file` (for its path alone or for reading) through
// that descriptor, whatever its name leads to by now; the system's error when it cannot be
// read (EACCES when this user may not).
int readScriptFirstLine(int file, ScriptFirstLine& line);

}  // namespace platform
