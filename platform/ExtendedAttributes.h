#pragma once

#include <map>
#include <string>

// All extended attributes of an item at once, as a file manager's attribute dictionary
// holds them. Names are those the framework uses ("com.apple.metadata:kMDItemWhereFroms",
// "xdg.origin.url"): the platform keeps them in its user namespace, the same convention as
// FileManager's single-attribute operations, and attributes outside that namespace are left
// out. Links are followed. Stateless, callable from any thread, throws nothing.
namespace platform {

struct ExtendedAttributeSet {
    // False when the item cannot be examined (nothing at the path, no permission, a file
    // system without extended attributes, ...).
    bool succeeded = false;
    std::map<std::string, std::string> attributes;
    // The system's description of the failure; empty on success.
    std::string error;
    // The system's error number; 0 on success.
    int errorNumber = 0;
};

// Reads every user attribute of the item. An attribute that vanishes or grows between the
// listing and its read is read again; an item whose attributes keep changing fails with
// EAGAIN.
ExtendedAttributeSet readExtendedAttributes(const std::string& path);

}  // namespace platform
