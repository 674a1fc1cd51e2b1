// What the reading and the writing of .tar.gz files share, in terms of libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace wendry {

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Return libarchive's text of the last error of `a`, begun in lower case as ours are.
std::string ArchiveErrorText(archive* a);

}  // namespace wendry
