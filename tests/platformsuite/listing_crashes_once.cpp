// A googletest-like program whose listing crashes the first time, as binderLibTest's does now and
// then at exit (platform_suite_launcher.cpp), and whose runs crash every time:
//
//   listing_crashes_once MARKER [--gtest_list_tests]
//
// Each run appends a line to MARKER (so that a test sees how often it ran); a listing prints its
// cases, then the first one ends by SIGSEGV.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* marker = fopen(argv[1], "a+");
    if (marker == nullptr) return 2;
    rewind(marker);
    bool first = fgetc(marker) == EOF;
    fputs("ran\n", marker);
    fclose(marker);
    bool listing = argc > 2 && strcmp(argv[2], "--gtest_list_tests") == 0;
    if (listing) {
        fputs("Listing.\n  One\n  Two\n", stdout);
        fflush(stdout);
    }
    if (listing && !first) return 0;
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 1;
}
