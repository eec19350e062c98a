/*
 * Each overload tests the member's type before reading it, since the library's conversions throw
 * on another type, and touches the target only after the test has passed.
 */
#include "Network/Rest/AdapterExtractUtilities.h"

#include <cpprest/json.h>

// The library's field tests answer false for a value that is not an object.

bool AdapterExtractUtilities::extract(const web::json::value& object, const std::string& key, std::string& target) {
    if (!object.has_string_field(key)) return false;
    target = object.at(key).as_string();
    return true;
}

bool AdapterExtractUtilities::extract(const web::json::value& object, const std::string& key, bool& target) {
    if (!object.has_boolean_field(key)) return false;
    target = object.at(key).as_bool();
    return true;
}

bool AdapterExtractUtilities::extract(const web::json::value& object, const std::string& key,
                                      std::vector<std::string>& target) {
    if (!object.has_array_field(key)) return false;
    const auto& elements = object.at(key).as_array();
    target.reserve(target.size() + elements.size());
    for (const auto& element : elements) {
        // An array of "a", 1 and "b" appends "a" and "b" and still answers true; the space
        // reserved counts all three.
        if (element.is_string()) target.push_back(element.as_string());
    }
    return true;
}
