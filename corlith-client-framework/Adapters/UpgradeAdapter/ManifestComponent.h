#pragma once

#include <string>
#include <vector>

// A further downloadable piece that a manifest names; found by one of its tags.
struct ManifestComponent {
    std::string name;
    std::string version;
    std::vector<std::string> tags;
    // URL of the piece.
    std::string location;
    // Hexadecimal SHA-256 of the piece.
    std::string checksum;
};
