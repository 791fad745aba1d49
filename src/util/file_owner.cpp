#include "util/file_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace zelph {

namespace {

// Whether the group `gid` may hold a user other than this process's: any
// group but its own, and its own when it lists a member by another name. A
// group that cannot be looked up counts as shared.
bool group_has_others(gid_t gid) {
  if (gid != ::getegid()) return true;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return true;
  if (gr.gr_mem == nullptr || gr.gr_mem[0] == nullptr) return false;
  std::vector<char> pbuf(16384);
  struct passwd pw {};
  struct passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, pbuf.data(), pbuf.size(), &me) != 0 || me == nullptr) return true;
  for (char** member = gr.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, me->pw_name) != 0) return true;
  }
  return false;
}

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool others_may_write(const struct stat& folder) {
  const uid_t me = ::geteuid();
  if (folder.st_uid != me && folder.st_uid != 0) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  return (folder.st_mode & S_IWGRP) != 0 && group_has_others(folder.st_gid);
}

bool others_may_write(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return others_may_write(st);
}

std::string mode_text(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::optional<std::string> not_own_file_reason(const struct stat& st) {
  const std::string owner = std::to_string(st.st_uid);
  if (st.st_uid != ::geteuid()) {
    return "belongs to uid " + owner + ", not to this gateway's uid " + std::to_string(::geteuid());
  }
  if (st.st_nlink > 1) {
    return "belongs to uid " + owner + " but has " + std::to_string(st.st_nlink) +
           " links: another name of it, elsewhere, may be another user's";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "belongs to uid " + owner + " but group or others may write it (mode " + mode_text(st) + ")";
  }
  return std::nullopt;
}

std::string foreign_file_text(const std::string& path, const struct stat& st, const std::string& consequence) {
  return path + " " + not_own_file_reason(st).value_or("is not this gateway's own") + ", in " + folder_of(path) +
         ", which other users may write; " + consequence;
}

std::string foreign_link_text(const std::string& link, uid_t owner) {
  return link + " is a symbolic link of uid " + std::to_string(owner) + " (not this gateway's uid " +
         std::to_string(::geteuid()) + " or root) in " + folder_of(link) +
         ", which other users may write; it is not followed";
}

bool link_may_be_followed(uid_t owner, const std::string& folder) {
  if (owner == ::geteuid() || owner == 0) return true;
  return !others_may_write(folder);
}

}  // namespace zelph
