#pragma once

// A folder build's files into its staged folder: each file unchanged from
// the live folder's at the same path cloned from it and never fetched;
// each changed one fetched as a one-file build is (ReleaseDownload: a
// patch from the live file's bytes where one is listed, else the whole
// file, verified by its SHA-256 as it comes), while the files after it
// are still being cloned; progress counted over the bytes fetched against
// the bytes to fetch. No file is flushed here: the staged folder's seal
// flushes them all at once.

#include <cstdint>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/install/tree_stage.hpp"
#include "updater/transfer/release_download.hpp"

namespace quillmarsh {

// What a folder's staging moved.
struct TreeFetched {
  std::uint64_t cloned = 0;   // files cloned from the live folder
  std::uint64_t fetched = 0;  // files fetched, whole or by a patch
  std::uint64_t bytes = 0;    // the bytes fetched of them
};

// Writes every file of `target` (a folder build: target.tree set) into
// `staged`, whose folders it makes first (StagedTree::makeFolders), from
// `staged`'s live folder where a file there has the listed bytes, else
// through `seat` (its path unread: each file's own is used; its observer
// hears onProgress over the whole folder's bytes to fetch, and
// onPatchApplied, onPatchFallback, onResumed and onMirrorTried for each
// file). A file's address is the listing's blobs prefix and its SHA-256,
// its mirrors the listing's. Fails with the first file's error (kCancelled
// once stopped); what was written stays in `staged`, for it to remove.
// *fetched (null: not read) counts what was done. The cycle's thread; the
// clones are made by workers of its own, and the observer hears this
// thread only.
Error stageTree(const Release& target, std::string_view identity, const DownloadSeat& seat,
                StagedTree* staged, TreeFetched* fetched);

}  // namespace quillmarsh
