#ifndef QEL_TOOLS_VALIDATE_QELVALIDATE_H
#define QEL_TOOLS_VALIDATE_QELVALIDATE_H

// "qelhost validate": loads one wave module through the library and exercises its whole contract,
// one check per child process. Called by qelhost's main with argv[1] == "validate" (argv[0] is
// the program, argv[1] the word "validate"). Single-threaded caller; returns the exit status.
// The executable must carry the loader path map (qel_pathmap).
int qelValidateMain(int argc, char** argv);

#endif  // QEL_TOOLS_VALIDATE_QELVALIDATE_H
