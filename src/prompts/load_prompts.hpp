// Loading the prompts directory into the map of named prompts. Blocking file
// I/O: run it on the blocking pool (run_blocking), once at start.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "prompts/prompt.hpp"
#include "util/error.hpp"

namespace zelph {

// The largest prompt file that is read at all.
inline constexpr size_t kMaxPromptFileBytes = 64 * 1024 * 1024;

// Lists `dir` (as configured; relative to the working directory; the empty
// text fails like a missing directory) in the order the system returns the
// entries, and loads every regular file (symbolic links followed) whose
// extension is exactly yaml, yml, txt or md, under its file stem. Entries
// that are not such files, or whose metadata cannot be read, are skipped
// silently. When two files share a stem, the one listed later wins.
//
// Any failure ends the whole load, with no partial result:
//   "reading prompts dir {dir}" caused by the system's error, when `dir`
//     cannot be opened for listing;
//   the system's error alone when the listing fails part-way;
//   "reading {path}" caused by the system's error when a file cannot be
//     opened or read, by "stream did not contain valid UTF-8" when it is
//     not UTF-8, by "file is larger than {max_file_bytes} bytes" for a
//     larger file, and by "not a regular file" when an entry stops being
//     one between the listing and the read;
//   "parsing {path}" caused by the YAML reader's message for a yaml/yml file;
//   "parsing {path}" caused by "parsing prompt front matter" caused by the
//     YAML reader's message for a txt/md file's front matter.
//   "reading {path}" caused by open_input_file's refusal when a folder on
//     the way to a prompt file (or a link to it), or the file, may be
//     changed by a user other than root, this uid and the folder's owner:
//     what the gateway serves must stand where no one else may swap it.
// The system's error reads like "No such file or directory (os error 2)".
Result<std::map<std::string, Prompt>> load_prompts(const std::string& dir,
                                                   size_t max_file_bytes = kMaxPromptFileBytes);

}  // namespace zelph
