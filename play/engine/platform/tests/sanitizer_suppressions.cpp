// Sanitizer suppressions for the test programs, limited to outside libraries:
// - leaks: state that fontconfig (its parsed configuration) and Mesa's X connection keep
//   for the life of the process;
// - races: Mesa's software rasteriser (llvmpipe) hands fences between its own threads with
//   synchronisation the thread sanitizer cannot see in an uninstrumented library;
//   Qt hands memory between its own threads under locks the sanitizer cannot see: Qt Core's
//   allocations (the D-Bus connection thread's tables and posted events) are not counted as
//   accesses, and X events that libxcb allocates on Qt's X reader thread are freed on the
//   main thread.
// Our own code is not suppressed.
#define VQ_SANITIZER_HOOK extern "C" __attribute__((visibility("default"))) const char*

VQ_SANITIZER_HOOK __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libxcb.so\n";
}

VQ_SANITIZER_HOOK __tsan_default_suppressions()
{
    return "race:swrast_dri.so\n"
           "called_from_lib:libQt5Core.so.5\n"
           "race:libxcb.so.1\n";
}
