#ifndef QELHOST_LINEREADER_H
#define QELHOST_LINEREADER_H

#include <string>

namespace qelhost {

// The lines typed at the "qelhost> " prompt, read with libedit: line editing, and a history kept
// across sessions in ~/.qelhost_history (or $QELHOST_HISTORY; empty: none). Arrow and editing
// keys stay with the editor and never reach the module. Main thread only; one instance at a time
// (the editor's state is global).
class LineReader {
public:
    static constexpr int kHistoryLines = 1000;

    LineReader();
    ~LineReader();  // writes the history file

    // False at the end of input (Ctrl-D).
    bool read(std::string* line);

private:
    std::string mHistoryFile;
    std::string mLast;  // a line repeated at once is kept in the history once
};

}  // namespace qelhost

#endif  // QELHOST_LINEREADER_H
