#pragma once

#include <string>
#include <vector>

namespace web {
namespace json {
class value;
}
}  // namespace web

// Reads one typed member of a JSON object into an out-parameter. Each answers true and stores
// the value when `object` is an object with a member `key` of the expected type; otherwise it
// answers false and leaves the target as it was. Never throws for a missing or mistyped member.
class AdapterExtractUtilities {
public:
    static bool extract(const web::json::value& object, const std::string& key, std::string& target);
    static bool extract(const web::json::value& object, const std::string& key, bool& target);
    // An array member: appends its string elements in order after what the target already
    // holds (other elements are skipped); the array may be empty.
    static bool extract(const web::json::value& object, const std::string& key, std::vector<std::string>& target);
};
