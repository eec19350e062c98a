#pragma once

#include <map>
#include <string>

#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING
#endif
#include <cpprest/json.h>

namespace network {

// The JSON body and the extra headers of a REST request.
struct RestRequestContent {
    RestRequestContent(const web::json::value& json, const std::map<std::string, std::string>& headers)
        : json(json), headers(headers) {}

    // JSON null (the default value) sends no JSON body.
    web::json::value json;
    std::map<std::string, std::string> headers;
};

}  // namespace network
