// Sanitizer suppressions for the test programs, limited to outside libraries:
// - leaks: state that fontconfig (its parsed configuration) and Mesa's X connection keep
//   for the life of the process;
// - races: Mesa's software rasteriser (llvmpipe) hands fences between its own threads with
//   synchronisation the thread sanitizer cannot see in an uninstrumented library.
// Our own code is not suppressed.
#define VQ_SANITIZER_HOOK extern "C" __attribute__((visibility("default"))) const char*

VQ_SANITIZER_HOOK __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libxcb.so\n";
}

VQ_SANITIZER_HOOK __tsan_default_suppressions()
{
    return "race:swrast_dri.so\n";
}
