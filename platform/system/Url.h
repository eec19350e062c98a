#pragma once

#include <string>

// What makes a text a URL that can be handed to a program or the desktop. Pure functions,
// callable from any thread.
// Errors: nothing here fails with an error code: a text that is no URL answers empty or false.
namespace platform {

// The scheme the text begins with, in lower case: a letter, then letters, digits, "+", "-"
// or ".", ended by ":" (RFC 3986). Empty when the text begins with none.
std::string urlScheme(const std::string& text);

// A text that any opener takes as one URL: it begins with a scheme and holds no white space,
// no control character and no zero byte anywhere (the desktop's handlers may split or cut
// a text at those).
bool isOpenableUrl(const std::string& text);

}  // namespace platform
