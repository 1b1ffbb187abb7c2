#pragma once

// What a Transfer's bytes go into: a whole build, staged beside the file,
// or a patch, decoded into one.

#include <cstddef>
#include <memory>
#include <string>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/install/replace.hpp"
#include "updater/transfer/transfer.hpp"

namespace quillmarsh {

// The intake of a whole build: staged beside `filepath` (a StagedFile,
// held and removed unless finished), hashed and written by two workers
// (BodySink) as it comes, and at its end checked against `target`'s size
// and digest. Refuses a target without both pinned. The staged file
// flushes itself, or leaves that to the caller, as `flush` says.
Error stageBuild(const std::string& filepath, const TargetBuild& target, std::unique_ptr<Intake>* out,
                 Flush flush = Flush::kOwn);

// The intake of `patch`: its bytes hashed and decoded as they come against
// `old` (`old_size` bytes, borrowed: they must stay where they are while
// the intake lives), into a build staged as stageBuild's; at its end the
// patch's own digest is checked first, then the decoder's end, then the
// build. Fails as PatchDecoder::begin does (kNotFound without the
// format's library).
Error decodePatch(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                  const TargetBuild& target, std::unique_ptr<Intake>* out, Flush flush = Flush::kOwn);

}  // namespace quillmarsh
