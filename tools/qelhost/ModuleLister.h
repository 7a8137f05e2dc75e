#ifndef QELHOST_MODULELISTER_H
#define QELHOST_MODULELISTER_H

#include <string>
#include <vector>

#include "AnswerPrinter.h"

namespace qelhost {

// `qelhost list`: every libwave_*.so in the directories the loader searches, in its order (each
// package's /data/data/<package>/lib/, packages sorted by name, then /system/lib/), each probed
// through the library as the loader would open it. The loader path map must already point at
// `root` (empty: the machine's own paths). Main thread.
class ModuleLister {
public:
    ModuleLister(const std::string& root, AnswerPrinter& printer);

    // The number of files listed.
    int run();
    // The packages that hold at least one module file, sorted (what the shell completes).
    std::vector<std::string> packages() const;
    // The directories the listing looks in, below the root (for "none found").
    std::vector<std::string> searched() const;

private:
    void probe(const std::string& devicePath, const std::string& package);

    const std::string mRoot;
    AnswerPrinter& mPrinter;
};

}  // namespace qelhost

#endif  // QELHOST_MODULELISTER_H
