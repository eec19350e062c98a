#pragma once

#include <string>

namespace platform::ui {

// The folder the interface takes its images and string tables from: the main bundle's
// resource folder unless a test (or a tool) has pointed it elsewhere. Main thread only.
std::string resourceDirectory();
// An empty path goes back to the main bundle's resources.
void setResourceDirectory(const std::string& path);

}  // namespace platform::ui
