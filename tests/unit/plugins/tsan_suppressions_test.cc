// The HTTP library is not built with the thread sanitizer: the server's
// listening socket is created on the listener thread and closed by stop()
// through its own atomics, which the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:httplib::Server::\n"; }
