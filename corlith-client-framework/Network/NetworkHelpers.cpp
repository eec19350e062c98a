/*
 * Maps each request method to a fixed text for display; Delete gives the short "DEL", not the HTTP
 * token.
 */
#include "Network/NetworkHelpers.h"

namespace network {

std::string httpMethodToString(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Head:
            return "HEAD";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Delete:
            return "DEL";
        case HttpMethod::Patch:
            return "PATCH";
        case HttpMethod::Options:
            return "OPTIONS";
    }
    // With no default in the switch, a value without a case falls through to here.
    return "UNKNOWN";
}

}  // namespace network
