#ifndef QEL_COMMAND_STREAMTEXT_H
#define QEL_COMMAND_STREAMTEXT_H

#include <stddef.h>
#include <stdint.h>

namespace android {

// The text form of a stream for modules that take streams as commands: "stream:<id>:" and two
// lowercase hexadecimal digits per byte, NUL-terminated. The text is owned by this object and
// lives until it is destroyed or encodes again. One object belongs to one thread.
class StreamText {
public:
    // Longest header: "stream:" + "-2147483648" + ":" (19 characters).
    static constexpr size_t kMaxHeaderLength = 19;
    // The largest byte count whose text can be addressed at all.
    static constexpr long kMaxBytes = static_cast<long>((PTRDIFF_MAX - kMaxHeaderLength - 1) / 2);

    StreamText();
    ~StreamText();

    // Builds the text for `size` bytes at `data` (none for 0 or less; `data` may then be null).
    // False, leaving the object empty, when `size` is above kMaxBytes or there is no memory
    // for the text.
    bool encode(int id, const void* data, long size);

    // The text of the last successful encode; "" before it or after a failure.
    const char* c_str() const { return mText != nullptr ? mText : ""; }
    size_t length() const { return mLength; }

private:
    StreamText(const StreamText&) = delete;
    StreamText& operator=(const StreamText&) = delete;

    void release();

    char* mText;  // new[] (nothrow); sized exactly, written once, never zero-filled first
    size_t mLength;
};

}  // namespace android

#endif  // QEL_COMMAND_STREAMTEXT_H
