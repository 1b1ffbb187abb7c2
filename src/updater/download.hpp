#pragma once

// The download of a build, as the check cycle makes it: downloadFile's, and
// stoppable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/replace.hpp"

namespace quillmarsh {

class RequestHeaders;

// Hears, after each piece of a body has been taken, how many bytes of it
// have arrived. Called on the downloading thread.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// downloadFile, aborted once `*cancel` reads true (null: never), within
// about a second, as kCancelled, with the file left as it was and nothing
// beside it. With `sealed` set, the verified build is not renamed over the
// file but handed over sealed beside it (StagedFile::seal), for the caller
// to start and then commit or drop; untouched on failure. `progress`
// (empty: none) hears the bytes of the body as they arrive; `headers`
// (null: none, borrowed) go with each request to their origin (fetch).
// Any thread.
Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const std::atomic<bool>* cancel,
                    StagedFile* sealed = nullptr, const ProgressFn& progress = {},
                    const RequestHeaders* headers = nullptr);

// As downloadBuild, through `patch` applied against `old` (`old_size`
// bytes, borrowed for the call: the file's own bytes): the patch fetched,
// at most its size, and decoded as it arrives into the staged file, then
// its own digest checked, and the result checked against `target` before
// anything is replaced. Fails as downloadBuild does, for the patch's bytes
// as for a build's (kShort, kLong, kDigest), with kPatch for frames it
// cannot decode, and kNotFound without libzstd; on any failure the file is
// left as it was with nothing beside it. `sealed` as downloadBuild's;
// `progress` hears the patch's bytes; `headers` as downloadBuild's.
Error downloadPatched(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                      const TargetBuild& target, const TransferLimits& limits,
                      const std::atomic<bool>* cancel, StagedFile* sealed = nullptr,
                      const ProgressFn& progress = {}, const RequestHeaders* headers = nullptr);

}  // namespace quillmarsh
