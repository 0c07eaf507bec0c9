#pragma once

// g++ 12 at -O2 and above takes "text" + a temporary std::string, which puts the text in front
// of the temporary's own bytes, for a memcpy whose source and destination may overlap, and
// warns with -Wrestrict (GCC bug 105651); they never overlap. The statement between the two
// marks is compiled without that warning; clang has no -Wrestrict and needs no marks.
#if defined(__GNUC__) && !defined(__clang__)
#define BOGUS_RESTRICT_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define BOGUS_RESTRICT_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define BOGUS_RESTRICT_WARNING_OFF
#define BOGUS_RESTRICT_WARNING_ON
#endif
