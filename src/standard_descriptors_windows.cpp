// The standard descriptors on Windows: files are opened as handles, never as
// the C runtime's numbers 0, 1 and 2, so no file can take a console's place;
// a console stream that is missing stays missing and its writes fail.
#include "standard_descriptors.h"

namespace vorlane::os {

missing_descriptors open_missing_standard_descriptors() { return {}; }

}  // namespace vorlane::os
