#pragma once

#include <map>
#include <string>
#include <system_error>

// All extended attributes of an item at once, as a file manager's attribute dictionary
// holds them. Names are those the framework uses ("com.apple.metadata:kMDItemWhereFroms",
// "xdg.origin.url"): the platform keeps them in its user namespace, the same convention as
// FileManager's single-attribute operations, and attributes outside that namespace are left
// out. Links are followed. Stateless, callable from any thread, throws nothing.
//
// Errors: readExtendedAttributes returns a std::error_code holding the system's error number
// (std::system_category()); the attributes come back through the out argument, which is
// defined if and only if the code is success.
namespace platform {

// Reads every user attribute of the item, by name. Fails when the item cannot be examined
// (nothing at the path, no permission, a file system without extended attributes (ENOTSUP),
// ...). An attribute that vanishes or grows between the listing and its read is read again;
// an item whose attributes keep changing fails with EAGAIN.
std::error_code readExtendedAttributes(const std::string& path, std::map<std::string, std::string>& attributes);

}  // namespace platform
