// Where the gateway keeps its files and how it reaches and writes them,
// the one entry every caller includes: who may change a file or folder
// (who_may_write: users, groups, ACLs), the one walk that judges the way
// to a file and returns its folder held open (folder_walk), the reading of
// configured inputs (input_files), the one writer of whole files
// (whole_file_writer), and the descriptor owner they share (owned_fd).
#pragma once

#include "util/folder_walk.hpp"
#include "util/input_files.hpp"
#include "util/owned_fd.hpp"
#include "util/who_may_write.hpp"
#include "util/whole_file_writer.hpp"
