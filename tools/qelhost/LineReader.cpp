/*
 * Reads the lines typed at the prompt, with editing and a history file if built with libedit,
 * otherwise plainly. read() returns false at the end of input.
 */
#include "LineReader.h"

#include <stdlib.h>

#if QELHOST_LINE_EDITING
#include <editline/readline.h>
#else
#include <stdio.h>

#include <iostream>
#endif

namespace qelhost {

#if QELHOST_LINE_EDITING

LineReader::LineReader() {
    const char* file = getenv("QELHOST_HISTORY");
    const char* home = getenv("HOME");
    // Setting QELHOST_HISTORY to an empty value turns the history file off, since HOME is
    // consulted only when the variable is unset.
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
    // Empty lines and direct repeats stay out of the history; a line repeated after a different
    // one is added again.
    if (!line->empty() && *line != mLast) {
        add_history(line->c_str());
        mLast = *line;
    }
    return true;
}

#else
// Built without libedit: a plain prompt, no editing and no history.
LineReader::LineReader() {}
LineReader::~LineReader() {}

bool LineReader::read(std::string* line) {
    fputs("qelhost> ", stdout);
    fflush(stdout);
    if (!std::getline(std::cin, *line)) return false;
    mLast = *line;
    return true;
}
#endif

}  // namespace qelhost
