#include "HttpTransport/HttpText.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string_view>

#include <cpprest/uri_builder.h>

namespace network {
namespace transport {
namespace {

constexpr uint64_t kLargestContentLength = std::numeric_limits<uint64_t>::max() - 1;
constexpr uint64_t kLargestChunk = 0x7FFFFFFF;

}  // namespace

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

namespace {

// The helpers below read every line of every head, so they look at the text where it lies
// rather than at copies of its pieces.
std::string_view trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isWhitespace(text[begin])) ++begin;
    while (end > begin && isWhitespace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isTokenText(std::string_view text);

bool isWritableText(std::string_view text) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool isFieldText(std::string_view line) {
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && isTokenText(line.substr(0, colon)) &&
           isWritableText(line.substr(colon + 1));
}

}  // namespace

std::string trim(const std::string& text) { return std::string(trimmed(text)); }

namespace {

// HTTP's letter case is ASCII's, whatever locale the program set: no call for each byte.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

namespace {

// Whether `found` holds for an element of a comma-separated list, each trimmed; empty ones
// (RFC 9110 lets a list hold them) are skipped. Elements after the first that holds are not
// looked at.
template <typename Found>
bool anyListElement(const std::string& list, Found found) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string element = trim(list.substr(start, comma - start));
        if (!element.empty() && found(element)) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

bool hasToken(const std::string& list, const char* token) {
    return anyListElement(list, [token](const std::string& element) { return equalsIgnoringCase(element, token); });
}

StatusLine parseStatusLine(const std::string& line) {
    StatusLine status;
    size_t at = 0;
    while (at < line.size() && isWhitespace(line[at])) ++at;
    const size_t versionStart = at;
    while (at < line.size() && !isWhitespace(line[at])) ++at;
    status.version = line.substr(versionStart, at - versionStart);
    while (at < line.size() && isWhitespace(line[at])) ++at;
    uint16_t code = 0;
    size_t digits = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
        if (++digits > 3) return status;
        code = static_cast<uint16_t>(code * 10 + (line[at] - '0'));
        ++at;
    }
    if (digits != 3 || code < 100 || (at < line.size() && !isWhitespace(line[at]))) return status;
    if (status.version.compare(0, 5, "HTTP/") != 0) return status;
    status.code = code;
    status.reason = trim(line.substr(at));
    status.valid = true;
    return status;
}

bool parseContentLength(const std::string& value, uint64_t& length) {
    bool first = true;
    uint64_t agreed = 0;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = trim(value.substr(start, comma - start));
        if (piece.empty()) return false;
        uint64_t number = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            if (number > (kLargestContentLength - digit) / 10) return false;
            number = number * 10 + digit;
        }
        if (!first && number != agreed) return false;
        agreed = number;
        first = false;
        start = comma + 1;
    }
    length = agreed;
    return true;
}

uint64_t announcedContentLength(const web::http::http_headers& headers) {
    // A walk over an answer's few headers, most told apart by their length alone, costs less
    // than the header map's search, which folds letter case at each of its steps.
    const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
        return equalsIgnoringCase(header.first, "Content-Length");
    });
    if (found == headers.end()) return 0;
    const std::string& value = found->second;
    // Up to 19 digits cannot overflow 64 bits.
    if (value.empty() || value.size() > 19) return headers.content_length();
    uint64_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return headers.content_length();
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length;
}

bool parseChunkSize(const std::string& line, uint64_t& size) {
    size_t at = 0;
    while (at < line.size() && isWhitespace(line[at])) ++at;
    uint64_t value = 0;
    size_t digits = 0;
    while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at])));
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > kLargestChunk) return false;
        ++digits;
        ++at;
    }
    if (digits == 0) return false;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::string rest = line.substr(at);
    if (!rest.empty() && rest != "\r" && rest[0] != ';') return false;
    size = value;
    return true;
}

std::string unsupportedTransferCoding(const std::string& codings) {
    size_t count = 0;
    std::string stop;
    anyListElement(codings, [&](const std::string& coding) {
        ++count;
        if (equalsIgnoringCase(coding, "chunked")) {
            // Chunked twice: the first time is the coding that is not the final one.
            if (count == 1) stop = coding;
            return false;
        }
        stop = coding;
        return true;
    });
    if (count == 0) return "(none)";
    if (count == 1 && equalsIgnoringCase(stop, "chunked")) return std::string();
    // Only a token goes into the text as it is: the value is the server's.
    return isToken(stop) ? stop : "(unreadable)";
}

size_t responseHeadEnd(const char* data, size_t size, size_t searched) {
    // An end is "\n\n" or "\n\r\n": one that reaches beyond `searched` begins at most two bytes
    // before it.
    size_t at = searched > 2 ? searched - 2 : 0;
    while (at < size) {
        const auto* newline = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
        if (!newline) return std::string::npos;
        at = static_cast<size_t>(newline - data) + 1;
        if (at < size && data[at] == '\n') return at + 1;
        if (at + 1 < size && data[at] == '\r' && data[at + 1] == '\n') return at + 2;
    }
    return std::string::npos;
}

bool parseHeaderFields(const std::string& head, size_t start, std::vector<HeaderField>& fields) {
    const size_t end = responseHeadEnd(head.data(), head.size());
    if (end == std::string::npos) return false;
    // Whether the line before was a field a continuation may join.
    bool inField = false;
    size_t position = start;
    const std::string_view text(head);
    while (position < end) {
        const size_t newline = text.find('\n', position);
        std::string_view line = text.substr(position, newline - position);
        position = newline + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The head's empty line: its last.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!inField || !isWritableText(line)) return false;
            const std::string_view more = trimmed(line);
            std::string& value = fields.back().second;
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value += more;
            }
            continue;
        }
        if (!isFieldText(line)) return false;
        inField = true;
        const size_t colon = line.find(':');
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    return true;
}

bool joinedFieldValues(const std::vector<HeaderField>& fields, const char* name, std::string& joined) {
    bool found = false;
    joined.clear();
    for (const auto& [fieldName, value] : fields) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        if (found) joined += ',';
        joined += value;
        found = true;
    }
    return found;
}

bool isFieldLine(const std::string& line) { return isFieldText(line); }

bool isTrailerLine(std::string line, bool afterField) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t') return afterField && isWritableFieldValue(line);
    return isFieldLine(line);
}

namespace {

// A token's characters besides letters and digits. Searched by length: the terminator is no
// character of a token.
constexpr char kTokenSymbols[] = "!#$%&'*+-.^_`|~";
// What a registered name may hold besides letters and digits: unreserved characters,
// sub-delimiters and the percent of an escape (RFC 3986).
constexpr char kRegisteredNameSymbols[] = "-._~!$&'()*+,;=%";

bool isAsciiAlphanumeric(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool isOneOf(unsigned char byte, const char* symbols, size_t count) {
    return std::memchr(symbols, byte, count) != nullptr;
}

bool isTokenText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return isAsciiAlphanumeric(byte) || isOneOf(byte, kTokenSymbols, sizeof kTokenSymbols - 1);
    });
}

}  // namespace

bool isToken(const std::string& text) { return isTokenText(text); }

bool isAuthorityHost(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // An IP literal: hexadecimal digits, colons and dots, with a zone's unreserved
        // characters and percent escapes.
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return isAsciiAlphanumeric(byte) || isOneOf(byte, ":.%-_~", 6);
        });
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return isAsciiAlphanumeric(byte) || isOneOf(byte, kRegisteredNameSymbols, sizeof kRegisteredNameSymbols - 1);
    });
}

bool isWritableFieldValue(const std::string& text) { return isWritableText(text); }

std::string unwritableRequestHeader(const web::http::http_headers& headers) {
    for (const auto& [name, value] : headers) {
        // The name goes into the text only when it is safe to show.
        if (!isToken(name)) return "A request header name is invalid.";
        if (!isWritableFieldValue(value)) return "The value of the request header " + name + " is invalid.";
    }
    return std::string();
}

std::string takeLine(receive_buffer& buffer) {
    const char* data = static_cast<const char*>(buffer.data().data());
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', buffer.size()));
    const size_t length = newline ? static_cast<size_t>(newline - data) : buffer.size();
    std::string line(data, length);
    buffer.consume(newline ? length + 1 : length);
    return line;
}

std::string request_target(const web::uri& base, const web::uri& relative, bool whole) {
    const std::string& basePath = base.path();
    if (!whole && (basePath.empty() || basePath == "/") && base.query().empty() && base.fragment().empty()) {
        const std::string& path = relative.path();
        std::string target;
        target.reserve(path.size() + relative.query().size() + relative.fragment().size() + 3);
        if (path.empty() || path.front() != '/') target.push_back('/');
        target.append(path);
        if (!relative.query().empty()) target.append(1, '?').append(relative.query());
        if (!relative.fragment().empty()) target.append(1, '#').append(relative.fragment());
        return target;
    }
    const web::uri full = web::uri_builder(base).append(relative).to_uri();
    std::string target = whole ? full.to_string() : full.resource().to_string();
    if (target.empty()) target = "/";
    return target;
}

}  // namespace transport
}  // namespace network
