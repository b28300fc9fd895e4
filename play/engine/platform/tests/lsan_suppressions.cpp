// Leak-checker suppressions for the test programs: allocations that outside libraries keep
// for the life of the process (fontconfig's parsed configuration, Mesa's X connection
// state). Our own allocations are not suppressed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libxcb.so\n";
}
