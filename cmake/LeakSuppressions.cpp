// Linked into every executable of a sanitizer build (the application, the tests and their helper
// programs, the fuzz targets; see the top-level CMakeLists.txt): LeakSanitizer is told which
// leaks belong to third-party libraries (libdbus and libx265 keep global state alive until the
// process ends, fontconfig its font configuration); none of ours is listed. GCC announces
// AddressSanitizer with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_LEAK_SUPPRESSIONS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KESTRUNE_LEAK_SUPPRESSIONS)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libx265.so\nleak:libfontconfig.so\n";
}
#endif
