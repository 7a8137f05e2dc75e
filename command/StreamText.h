#ifndef QEL_COMMAND_STREAMTEXT_H
#define QEL_COMMAND_STREAMTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace android {

// The text form of a stream for modules that take streams as commands: "stream:<id>:" and two
// lowercase hexadecimal digits per byte. Stateless; safe from any thread.
class StreamText {
public:
    // Longest header: "stream:" + "-2147483648" + ":" (19 characters).
    static constexpr size_t kMaxHeaderLength = 19;
    // The largest byte count whose text a string can hold.
    static constexpr long kMaxBytes = static_cast<long>((PTRDIFF_MAX - kMaxHeaderLength - 1) / 2);

    // Writes the text for `size` bytes at `data` (none for 0 or less; `data` may then be null)
    // into `out`, replacing what it held. False, with `out` untouched, when `size` is above
    // kMaxBytes.
    static bool encode(int id, const void* data, long size, std::string* out);

private:
    StreamText() = delete;
};

}  // namespace android

#endif  // QEL_COMMAND_STREAMTEXT_H
