#ifndef QEL_TOOLS_COMMON_JSONTEXT_H
#define QEL_TOOLS_COMMON_JSONTEXT_H

#include <string>

namespace qeltool {

// What jsonString does with the bytes from 0x7f on.
enum class JsonBytes {
    kAsIs,     // passed through: the text is UTF-8 already
    kEscaped,  // each written as \u00XX, so that any bytes make plain ASCII JSON
};

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text, JsonBytes high = JsonBytes::kAsIs);

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_JSONTEXT_H
