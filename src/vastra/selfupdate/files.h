// The file steps the installation pass and the rollback share: error texts
// of failed system calls, syncing a folder after a rename, writing a new
// file whole, keeping a copy of
// a binary under another name, and replacing a small file whole. Internal to
// the updater.
#pragma once

#include <string>
#include <string_view>

#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

// strerror's text with its first letter in lower case.
std::string errnoText(int err);

// Makes a rename in `dir` durable.
Status syncDir(const std::string& dir);

// Writes `data` to a new file `path` with exactly `mode`, synced before it
// is closed, so that a power cut cannot leave an empty or torn file to be
// renamed into place; a failure removes it.
Status writeNew(const std::string& path, std::string_view data, unsigned mode);

// Makes `copy` name the same bytes as `file`: a hard link when the file
// system has them, else a byte copy with the same permission bits, either way
// made under a temporary name and renamed over `copy`, so that `copy` is
// always whole.
Status keepCopy(const std::string& file, const std::string& copy);

// Replaces `path` with `data`: written to a temporary file beside it with
// `mode`, synced, renamed over it, the folder synced.
Status replaceFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vastra::selfupdate
