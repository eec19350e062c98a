#pragma once

#include <map>
#include <string>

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
