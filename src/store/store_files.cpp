#include "store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "util/char_codes.hpp"
#include "util/gateway_files.hpp"

namespace zelph {

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The main file and the side files SQLite opens beside it.
constexpr const char* kStoreSuffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

bool names_no_file(const std::string& file) { return file.empty() || file == ":memory:"; }

void create_private_store_file(const std::string& file) {
  // In the folder the walk judged, through its descriptor.
  Result<OpenedFolder> at = open_folder_of(file, FolderRule::DataFolder);
  if (!at.ok()) return;  // the examination that follows says why
  OwnedFd fd(::openat(at->fd.get(), at->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;  // there already, or SQLite's open says why not
  (void)::fchmod(fd.get(), 0600);
}

Error read_only_store(const std::string& file) {
  if (names_no_file(file)) return Error(sqlite3_errstr(SQLITE_READONLY));
  Result<OpenedFolder> at = open_folder_of(file, FolderRule::DataFolder);
  if (at.ok() && ::geteuid() != 0) {
    for (const char* suffix : kStoreSuffixes) {
      const std::string name = at->name + suffix;
      struct stat st {};
      if (::fstatat(at->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid != ::geteuid()) {
        return Error(std::string(sqlite3_errstr(SQLITE_READONLY)) + ": " +
                     not_own_file_error(at->path + suffix, st).message());
      }
    }
  }
  return Error(sqlite3_errstr(SQLITE_READONLY));
}

std::optional<std::string> store_uri_problem(std::string_view name) {
  if (name.substr(0, 5) != "file:") return std::nullopt;
  std::string_view rest = name.substr(5);
  rest = rest.substr(0, rest.find('#'));
  const size_t query_at = rest.find('?');
  const std::string_view path = rest.substr(0, query_at);
  if (path.find('%') != std::string_view::npos) {
    return "its path holds a percent-encoded byte, which SQLite decodes; write the path as it is";
  }
  if (query_at == std::string_view::npos) return std::nullopt;
  const std::string_view query = rest.substr(query_at + 1);
  std::vector<std::string_view> seen;
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view param = query.substr(at, end - at);
    at = end + 1;
    if (param.empty()) continue;
    if (param.find('%') != std::string_view::npos) {
      return "its parameter \"" + std::string(param) +
             "\" holds a percent-encoded byte, which SQLite decodes; write it as it is";
    }
    const std::string_view key = param.substr(0, param.find('='));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return "its parameter " + std::string(key) + " is given more than once, and SQLite takes the last; give it once";
    }
    seen.push_back(key);
  }
  return std::nullopt;
}

Result<void> refuse_ambiguous_uri(const std::string& configured) {
  if (std::optional<std::string> why = store_uri_problem(configured)) {
    return Error("the store's name " + configured + " may be read otherwise by SQLite than by the gateway: " + *why +
                 "; the trace store is not opened");
  }
  return {};
}

Result<std::string> examine_store(const std::string& configured, std::string* missing_folder) {
  ZELPH_TRY(refuse_ambiguous_uri(configured));
  const std::string named = store_file_path(configured);
  if (names_no_file(named)) return std::string();
  std::string missing;
  Result<OpenedFolder> file = examine_data_file(named, {"-journal", "-wal", "-shm"}, false, &missing);
  if (!file.ok() && !missing.empty() && missing_folder != nullptr) {
    *missing_folder = std::move(missing);
    return std::string();
  }
  // One message: it is what `serve` logs and `check` fails with.
  if (!file.ok()) return Error(file.error().chain_text() + "; the trace store is not opened");
  return file->path;
}

StoreFilesCheck inspect_store_files(const std::string& configured, bool tighten) {
  StoreFilesCheck out;
  Result<std::string> examined = examine_store(configured, &out.folder_to_make);
  if (!examined.ok()) {
    out.refused = std::move(examined).error();
    return out;
  }
  if (examined->empty()) return out;
  // The folder again, held open: every file below is reached through it.
  Result<OpenedFolder> at = open_folder_of(*examined, FolderRule::DataFolder);
  if (!at.ok()) {
    out.refused = Error(at.error().chain_text() + "; the trace store is not opened");
    return out;
  }
  for (const char* suffix : kStoreSuffixes) {
    const std::string name = at->name + suffix;
    const std::string shown = at->path + suffix;
    // An O_PATH descriptor, never an open of the file: a connection of this
    // process may hold it, and closing an ordinary descriptor of it would
    // release that connection's locks (see refuse_unless_regular_at).
    OwnedFd fd(::openat(at->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;  // not there, or SQLite's open says what is wrong
    // Judged on the descriptor: the file whose mode is changed is the one
    // examined (through its /proc name, which fchmod cannot do on O_PATH).
    struct stat st {};
    const bool examined_own = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (examined_own && (st.st_mode & 077) != 0) {
      if (tighten) {
        const std::string held = "/proc/self/fd/" + std::to_string(fd.get());
        const bool tightened = ::chmod(held.c_str(), 0600) == 0;
        out.warnings.push_back(shown + " had mode " + mode_text(st) + ", open to other users; " +
                               (tightened ? "made 0600" : "it should be 0600"));
      } else {
        out.warnings.push_back(shown + " has mode " + mode_text(st) +
                               ", open to other users; it should be 0600 (left as it is)");
      }
    }
  }
  return out;
}

std::string store_file_path(std::string_view name) {
  if (name.substr(0, 5) != "file:") return std::string(name);
  std::string_view rest = name.substr(5);
  const size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    // A database in memory has no file, whatever its name says.
    std::string_view query = rest.substr(query_at + 1);
    query = query.substr(0, query.find('#'));
    for (size_t at = 0; at <= query.size();) {
      size_t end = query.find('&', at);
      if (end == std::string_view::npos) end = query.size();
      const std::string_view param = query.substr(at, end - at);
      if (param == "mode=memory" || param == "vfs=memdb") return ":memory:";
      at = end + 1;
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    // "file://authority/path": the authority is empty or "localhost".
    size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return percent_decode(rest);
}

}  // namespace zelph
