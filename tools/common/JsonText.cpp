/*
 * Builds a quoted JSON string byte by byte, with short escapes for the common cases and numeric
 * ones for other control bytes.
 */
#include "JsonText.h"

#include <stdio.h>

namespace qeltool {

std::string jsonString(const std::string& text, JsonBytes high) {
    std::string out = "\"";
    // Unsigned, so that a byte such as 0xe9 does not turn negative and pass the test for control
    // characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || (c >= 0x7f && high == JsonBytes::kEscaped)) {
                    char escaped[8];
                    snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace qeltool
