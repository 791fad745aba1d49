// The trace store's files, as the gateway names and examines them before
// SQLite opens them: the file an SQLite name refers to, the URI names SQLite
// could read otherwise, the examination every open by name goes through
// (the writer's and every reader's), and the making of the store's file.
// Any thread; blocking (briefly).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zelph {

// The filesystem path that an SQLite file name refers to: the name itself,
// or for a URI name ("file:...") its path part without query or fragment,
// percent-decoded; ":memory:" for a URI of a database in memory
// ("mode=memory", "vfs=memdb"). Used to create the database's directory.
std::string store_file_path(std::string_view name);

// Why the URI name `name` ("file:...") may be read otherwise by SQLite than
// by the gateway, if so: a query parameter given twice (SQLite takes the
// last), or a percent-encoded byte in the path or in a parameter's name or
// value (SQLite decodes them: "%00" ends the path). None for a plain name.
// Such a name is refused, since the file examined must be the file opened.
std::optional<std::string> store_uri_problem(std::string_view name);

// A store at no file of its own: in memory, or a temporary database.
bool names_no_file(const std::string& file);

// A store name SQLite may read otherwise than the gateway: refused before
// anything is made or examined.
Result<void> refuse_ambiguous_uri(const std::string& configured);

// The examination every open of the trace store by name goes through, the
// writer's and every reader's: for the configured path (store_file_path of
// it; nothing to examine for a database in memory, which gives ""), the
// rule of the data folder (open_folder_of: every folder from / down to the
// store is this uid's or root's and no other user may change it, links
// followed only when this uid or root owns them) and nothing but regular
// files of this uid or root's with one link, or nothing, at the store's name and at
// its -journal, -wal and -shm (refuse_unless_regular_at: a FIFO there is
// refused without waiting on it, another owner's file with the fix); a URI
// name SQLite could read otherwise is refused first (store_uri_problem).
// Returns the store's file with every link resolved; fails with one message
// that names what was refused and ends "; the trace store is not opened".
// A folder missing on the way is such a refusal, unless `missing_folder`
// is given: it then receives that folder (which TraceStore::open makes),
// and "" is returned, nothing being there to examine. Blocking (briefly).
Result<std::string> examine_store(const std::string& configured, std::string* missing_folder = nullptr);

// What is found of the trace store's files at the configured path before
// it is used. `refused`: examine_store's refusal. `warnings`: this uid's
// files (the store and its side files) with modes looser than 0600, made
// 0600 on the descriptor examined when `tighten` ("{at} had mode 0644, open
// to other users; made 0600"), else left as they are ("{at} has mode 0644,
// open to other users; it should be 0600 (left as it is)"). Blocking
// (briefly).
struct StoreFilesCheck {
  std::optional<Error> refused;
  // The first folder on the way to the store that does not exist (made by
  // TraceStore::open); empty when the way is there.
  std::string folder_to_make;
  std::vector<std::string> warnings;
};
StoreFilesCheck inspect_store_files(const std::string& configured, bool tighten);

// Makes the store's main file, when there is none, with mode 0600 whatever
// the umask: SQLite gives its -journal, -wal and -shm files the mode of the
// main file, so they are the gateway's alone too. Never through a link,
// never over anything: a name taken meanwhile is left to the examination.
void create_private_store_file(const std::string& file);

// Why SQLite opened the store at `file` for reading only, with the fix
// where root's file is the cause: root may leave one in the gateway's
// folder (a restore), and SQLite writes the store in place, so the gateway
// cannot replace it with its own.
Error read_only_store(const std::string& file);

}  // namespace zelph
