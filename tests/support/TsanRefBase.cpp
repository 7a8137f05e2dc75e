// Debian's libutils is not built with the thread sanitizer, so the sanitizer cannot see the atomic
// reference counts that order a RefBase object's last use on one thread (a callback record, a
// one-way binder thread dropping its call) before its destruction on another. Listed among a
// test's sources as ${QEL_TSAN_REFBASE}. Only those destructions are excused; every other race is
// still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:android::RefBase::decStrong\n"
           "race:android::RefBase::weakref_type::decWeak\n";
}
#endif
