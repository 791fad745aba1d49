// The wording of operating-system failures in error messages, shared by every
// unit that reads files. Pure; any thread.
#pragma once

#include <string>

namespace zelph {

// The system's description of `err` (an errno value) followed by its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace zelph
