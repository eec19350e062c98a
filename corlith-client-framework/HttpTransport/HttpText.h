#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/streambuf.hpp>

// The pieces of HTTP/1.1 text that the transport reads from servers and proxies alike.
namespace network {
namespace transport {

// White space as the C locale knows it.
bool isWhitespace(char c);
std::string trim(const std::string& text);
bool equalsIgnoringCase(const std::string& a, const char* b);
// Whether a comma-separated list of tokens holds `token` (letter case ignored).
bool hasToken(const std::string& list, const char* token);

struct StatusLine {
    bool valid = false;
    std::string version;
    uint16_t code = 0;
    std::string reason;
};
// A status line without its line end: a version that begins "HTTP/", a code of at most 65535,
// and the reason phrase trimmed.
StatusLine parseStatusLine(const std::string& line);

// A Content-Length value: decimal digits, or a list of equal ones (a header repeated with the
// same value); an empty value leaves the length unknown. Anything else breaks the framing.
bool parseContentLength(const std::string& value, uint64_t& length);
// The size announced by a chunk-size line: hexadecimal digits after any leading white space,
// up to the first other character (a chunk extension, the line's end); at most 0x7FFFFFFF.
bool parseChunkSize(const std::string& line, uint64_t& size);

// The first line of the buffer, without its "\n"; consumed.
std::string takeLine(boost::asio::streambuf& buffer);

}  // namespace transport
}  // namespace network
