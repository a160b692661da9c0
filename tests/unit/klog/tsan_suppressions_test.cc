// The C library guards its time-zone state with an internal lock that the
// thread sanitizer does not see; mktime from two threads is safe.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
