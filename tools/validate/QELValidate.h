#ifndef QEL_TOOLS_VALIDATE_QELVALIDATE_H
#define QEL_TOOLS_VALIDATE_QELVALIDATE_H

// "qelhost validate": loads one wave module through the library and exercises its whole
// contract, one check per child process. The executable must carry the loader path map
// (qel_pathmap) and exports the validator's interposed functions (interpose.list).
class QELValidate {
public:
    // Called by qelhost's main with argv[1] == "validate" (argv[0] is the program). Single-
    // threaded caller; returns the exit status. May re-execute the program to preload the
    // sanitizer runtime a module was built with.
    static int run(int argc, char** argv);

private:
    QELValidate() = delete;
};

#endif  // QEL_TOOLS_VALIDATE_QELVALIDATE_H
