#ifndef QEL_TOOLS_COMMON_OPTIONREADER_H
#define QEL_TOOLS_COMMON_OPTIONREADER_H

#include <string>

namespace qeltool {

// Walks the options at the front of a command line, one at a time. They end at "--" (skipped)
// or at the first word that is not an option ("-" alone is an operand). One thread; argv and
// `error` stay the caller's and must outlive the reader.
class OptionReader {
public:
    // `first` is the index of the first word that may be an option.
    OptionReader(int argc, char** argv, int first, std::string* error);

    // The next option; null once the options have ended (and on every call after that).
    const char* next();
    // The word after the current option, which it then skips; null with "<option> needs a
    // value" in the error when there is none.
    const char* value();
    // The `count` words after the current option, which it then skips; null (and no error
    // written) when fewer are left.
    char** values(int count);
    // Where the operands begin, once next() has returned null.
    int operand() const { return mIndex; }

private:
    const int mArgc;
    char** const mArgv;
    std::string* const mError;
    int mIndex;  // the current option
    bool mEnded = false;
};

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_OPTIONREADER_H
