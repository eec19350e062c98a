#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cpprest/base_uri.h>
#include <cpprest/http_headers.h>

#include "HttpTransport/ReceiveBuffer.h"

// The pieces of HTTP/1.1 text that the transport reads from servers and proxies alike.
namespace network {
namespace transport {

// White space as the C locale knows it.
bool isWhitespace(char c);
std::string trim(const std::string& text);
// ASCII letters folded. A literal's length is known where it is written, so most names are
// told apart by their lengths alone.
bool equalsIgnoringCase(const std::string& a, std::string_view b);
// Whether a comma-separated list of tokens holds `token` (letter case ignored).
bool hasToken(const std::string& list, const char* token);

struct StatusLine {
    bool valid = false;
    std::string version;
    uint16_t code = 0;
    std::string reason;
};
// A status line without its line end: a version that begins "HTTP/", a code of exactly three
// digits from 100 to 999 followed by white space or the line's end, and the reason phrase
// trimmed. "2", "2000" or "099" is no code: read as far as the digits go, they would answer a
// status the server never sent (and 0 reads as no answer at all to whoever reports it).
StatusLine parseStatusLine(const std::string& line);

// A Content-Length value: decimal digits, or a list of equal ones (a header repeated with the
// same value). Anything else breaks the framing, an empty or blank value too: read as no length
// it would leave the body to the connection's close.
bool parseContentLength(const std::string& value, uint64_t& length);
// What `headers.content_length()` answers (0 without the header), read straight from digits:
// the library parses every value through a string stream, which cost a small request more
// than its own header parsing. Any other value goes to the library, so the answer is its own.
uint64_t announcedContentLength(const web::http::http_headers& headers);
// The size announced by a chunk-size line (without its "\n"): hexadecimal digits after any
// leading white space, then only the line's end or a chunk extension (";" after optional
// blanks); at most 0x7FFFFFFF. "0x5" or "5 5" announce nothing: read as a number they would
// leave the body's end to whatever the next lines say.
bool parseChunkSize(const std::string& line, uint64_t& size);
// Why a response's Transfer-Encoding (the values of all its field lines joined with commas, in
// order) cannot frame its body: empty when chunked is its one coding (letter case, white space
// around the commas and empty list elements aside), the only one this transport decodes.
// Otherwise the coding it stops at, fit to show: "gzip" for "gzip, chunked" and for
// "chunked, gzip", "chunked" for "chunked, chunked", "(none)" for a list without a coding. A
// coding left in the body would reach the caller as if it were the body itself.
std::string unsupportedTransferCoding(const std::string& codings);

// Where a response head ends, for every reader of one (the response's, a proxy's answer to
// CONNECT, an answer read while the request body still goes out) and for parseHeaderFields: just
// past its first empty line after the first line. A line ends with LF, a CR right before it
// being part of the end (RFC 9112 lets a recipient take a bare LF as a line's end); an empty line
// is "\n" or "\r\n". The offset past that line in the first `size` bytes of `data`, or npos when
// they hold none. `searched`: an earlier call on the first `searched` bytes found none, so only
// an end that reaches beyond them is looked for.
size_t responseHeadEnd(const char* data, size_t size, size_t searched = 0);

using HeaderField = std::pair<std::string, std::string>;
// The header fields of a head from `start` (the line after the status line) up to its end (see
// responseHeadEnd), each value trimmed. A line that begins with a blank continues the field
// before it (obs-fold): its text joins that value after one space, and is never a field of its
// own. False when the head has no end, when a line is no field line (see isFieldLine; a line
// without ":" included, which another reader may take for anything), or when a continuation
// follows no field.
bool parseHeaderFields(const std::string& head, size_t start, std::vector<HeaderField>& fields);
// The values of every field named `name` (letter case ignored), in order, joined with commas;
// false when there is none. An empty value stays an empty element: the headers' own merge drops
// it, and a Content-Length that says nothing beside one that does would pass unseen.
bool joinedFieldValues(const std::vector<HeaderField>& fields, const char* name, std::string& joined);
// Whether a line of a head or a trailer (without its "\r\n") is a field line: a name that is a
// token right before the colon (no white space between them, which servers and proxies may
// read as two different names), and a value without NUL or CR (which end the text early for
// some readers, and the line for others).
bool isFieldLine(const std::string& line);
// Whether a line after the last chunk (without its "\n") may stand there: a field line, or a
// continuation (obs-fold) of one when `afterField`. A line that is neither means the framing
// went wrong before it (a size line misread, data where the end was announced).
bool isTrailerLine(std::string line, bool afterField);

// A header name or a method that can be written as it is: a token (RFC 9110), not empty, of
// visible ASCII characters only (no control, blank, NUL or byte above 0x7F).
bool isToken(const std::string& text);
// A host that the authority form of a CONNECT request can name as it is: a registered name
// (letters, digits, unreserved characters, sub-delimiters, percent escapes) or an IP literal
// in brackets; nothing that could end the request line or the target early.
bool isAuthorityHost(const std::string& host);
// A header value that can be written as it is: no CR, LF or NUL, which would end the line (or
// the text) early and let the rest pass for a header of its own.
bool isWritableFieldValue(const std::string& text);
// Why a request's headers cannot be written as they are (a name that is no token, a value that
// is not writable); empty when every one can.
std::string unwritableRequestHeader(const web::http::http_headers& headers);

// The request line's target: the request's URI below the client's base, whole for a plain
// HTTP proxy. A base without a path, query or fragment of its own (a client for an origin, as
// every client of the request manager is) leaves the request's own path, query and fragment as
// they are, so they are joined as text: building the joined URI and its resource parsed both
// again, a tenth of what a small request cost the transport.
std::string request_target(const web::uri& base, const web::uri& relative, bool whole);

// The first line of the buffer, without its "\n"; consumed.
std::string takeLine(receive_buffer& buffer);

}  // namespace transport
}  // namespace network
