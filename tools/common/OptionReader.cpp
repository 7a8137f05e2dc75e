/*
 * Walks the command line: next yields option words until the first positional argument, "--" or
 * the end, and value or values consume the words after the current option.
 */
#include "OptionReader.h"

#include <string.h>

namespace qeltool {

// Starts one before `first` because next advances before it reads.
OptionReader::OptionReader(int argc, char** argv, int first, std::string* error)
    : mArgc(argc), mArgv(argv), mError(error), mIndex(first - 1) {}

const char* OptionReader::next() {
    if (mEnded) return nullptr;
    ++mIndex;
    if (mIndex >= mArgc) {
        mEnded = true;
        return nullptr;
    }
    const char* arg = mArgv[mIndex];
    if (strcmp(arg, "--") == 0) {
        ++mIndex;
        mEnded = true;
        return nullptr;
    }
    if (arg[0] != '-' || arg[1] == '\0') {
        mEnded = true;
        return nullptr;
    }
    return arg;
}

const char* OptionReader::value() {
    char** word = values(1);
    // A failed values call leaves mIndex on the option, so the message can name it.
    if (word == nullptr) {
        *mError = std::string(mArgv[mIndex]) + " needs a value";
        return nullptr;
    }
    return *word;
}

char** OptionReader::values(int count) {
    if (mIndex + count >= mArgc) return nullptr;
    char** words = mArgv + mIndex + 1;
    mIndex += count;
    return words;
}

}  // namespace qeltool
