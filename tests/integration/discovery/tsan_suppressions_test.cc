// The ZooKeeper client formats log text in a static buffer shared by its
// threads; those races are inside the library and only garble its log lines.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzookeeper_mt.so.2\n"
         "race:libzookeeper_mt.so.2\n";
}
