// Base64 values of LDIF files.
#pragma once

#include <string>
#include <string_view>

// Decodes text into *out; blanks, tabs and carriage returns inside are skipped. False when a
// character is not of the alphabet, data follows the padding, or the padding is too long.
bool DecodeBase64(std::string_view text, std::string* out);
