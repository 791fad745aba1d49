// The configured inputs the gateway reads (prompt files, the planner
// catalog, values, vocabulary and models files): read only where nobody but
// root, this uid and the owner of their folder can change them, through the
// folder the walk judged. Any thread; blocking (briefly).
#pragma once

#include <cstddef>
#include <string>

#include "util/error.hpp"
#include "util/owned_fd.hpp"

namespace zelph {

// The configured input (a prompt file, the catalog, values, vocabulary or
// models file) at `path`, opened for reading relative to the folder the
// walk judged, when nobody but root, this uid and the owner of that folder
// can change it: the folders above it by the DataFolder rule, its own
// folder by the same rule with its owner counted as trusted, and the file
// (a link to a regular file counts as that file) owned by one of the three
// with no other writer. Where only root or this uid may change the folder,
// the file's own owner counts as well: only they can have put it there. A
// descriptor open for reading; the refusal's words with the fix for its
// cause (`chown` for an owner, `chmod o-w` or `chmod g-w` for a writer),
// or the system's error without context.
Result<OwnedFd> open_input_file(const std::string& path);

// open_input_file, then the whole file as read_file_bytes reads a
// configured path (a regular file of at most `max_bytes`; with `utf8`, text
// that must be UTF-8). Every failure, refusal or system error, in the
// context "reading {path}".
Result<std::string> read_input_file(const std::string& path, size_t max_bytes, bool utf8);


}  // namespace zelph
