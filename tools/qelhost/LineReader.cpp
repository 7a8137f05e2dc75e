#include "LineReader.h"

#include <editline/readline.h>
#include <stdlib.h>

namespace qelhost {

LineReader::LineReader() {
    const char* file = getenv("QELHOST_HISTORY");
    const char* home = getenv("HOME");
    if (file != nullptr) {
        mHistoryFile = file;
    } else if (home != nullptr && *home != '\0') {
        mHistoryFile = std::string(home) + "/.qelhost_history";
    }
    using_history();
    stifle_history(kHistoryLines);
    if (!mHistoryFile.empty()) read_history(mHistoryFile.c_str());
}

LineReader::~LineReader() {
    if (!mHistoryFile.empty()) write_history(mHistoryFile.c_str());
}

bool LineReader::read(std::string* line) {
    char* text = readline("qelhost> ");
    if (text == nullptr) return false;
    *line = text;
    free(text);
    if (!line->empty() && *line != mLast) {
        add_history(line->c_str());
        mLast = *line;
    }
    return true;
}

}  // namespace qelhost
