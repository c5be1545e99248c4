#include "brisklink.h"

// The build passes the project's version in; a library built without it
// would report a version no package can match, so refuse to build instead.
#if !defined(BRISKLINK_VERSION_MAJOR) || !defined(BRISKLINK_VERSION_MINOR) || \
    !defined(BRISKLINK_VERSION_PATCH)
#error "BRISKLINK_VERSION_MAJOR, _MINOR and _PATCH must be defined by the build"
#endif

extern "C" BRISKLINK_API int32_t BRISKLINK_CALL SshLibraryVersion(void) {
  return BRISKLINK_VERSION_MAJOR * 10000 + BRISKLINK_VERSION_MINOR * 100 + BRISKLINK_VERSION_PATCH;
}
