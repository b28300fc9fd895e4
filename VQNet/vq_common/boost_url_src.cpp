// Boost.URL ships header-only in Debian 12: its compiled part is built here, once for the
// library.
#include <boost/url/src.hpp>
