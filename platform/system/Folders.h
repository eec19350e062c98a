#pragma once

#include <string>

// The user's standard folders on this platform. Every answer is read from the environment
// on each call (nothing is cached), so tests point HOME and XDG_* at a temporary folder and
// never reach the real home. Answers carry no trailing separator unless a comment says so;
// an answer is empty only when the home folder itself cannot be found. Callable from any
// thread as long as nobody changes the environment meanwhile.
// Errors: nothing here fails with an error code: an unknown folder answers empty.
namespace platform {

// $HOME when it is an absolute path, otherwise the user's entry in the password database.
std::string homeFolder();

// The per-user "Library": $XDG_STATE_HOME, default <home>/.local/state. Logs live in its
// "Logs" sub-folder.
std::string libraryFolder();

// The per-user "Application Support": $XDG_DATA_HOME, default <home>/.local/share.
std::string applicationSupportFolder();

// The per-user caches: $XDG_CACHE_HOME, default <home>/.cache.
std::string cachesFolder();

// The per-user configuration (user defaults live here): $XDG_CONFIG_HOME, default
// <home>/.config.
std::string configurationFolder();

// $TMPDIR when it is an absolute path, otherwise /tmp; always ends with "/".
std::string temporaryFolder();

}  // namespace platform
