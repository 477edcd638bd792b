// Linked into every executable of a sanitizer build (the application, the tests and their helper
// programs; see the top-level CMakeLists.txt): LeakSanitizer is told which exit-time leaks belong
// to third-party libraries (libdbus and libx265 keep global state alive until the process ends);
// none of ours is listed.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libx265.so\n";
}
#endif
