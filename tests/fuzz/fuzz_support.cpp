/*
 * Builds the two inputs that the fuzz targets share, the pinned keys and the old build, each once
 * at its first use, and returns references to those same objects for the rest of the run.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qmfuzz {

const std::vector<quillmarsh::PublicKey>& pinnedKeys() {
  static const std::vector<quillmarsh::PublicKey> keys = [] {
    std::vector<quillmarsh::PublicKey> got;
    const char* list = std::getenv("QUILLMARSH_FUZZ_KEYS");
    std::string names = list != nullptr ? list : "";
    size_t start = 0;
    while (start < names.size()) {
      size_t end = names.find(':', start);
      if (end == std::string::npos) end = names.size();
      const std::string path = names.substr(start, end - start);
      // For the last name end is names.size(), so start lands past it and the loop stops.
      start = end + 1;
      std::ifstream in(path);
      std::stringstream pem;
      pem << in.rdbuf();
      quillmarsh::PublicKey key;
      quillmarsh::Error err = quillmarsh::parsePublicKey(pem.str(), &key);
      if (err.ok()) err = quillmarsh::prepareKey(&key);
      if (!err.ok()) {
        std::fprintf(stderr, "fuzz: %s: %s\n", path.c_str(), err.toString().c_str());
        std::abort();
      }
      got.push_back(std::move(key));
    }
    return got;
  }();
  return keys;
}

const std::string& patchOldBuild() {
  static const std::string old = [] {
    std::string s;
    // The numbers run 0, 919, 838 and so on, the same in every run; whole lines are added until 64
    // KiB is reached.
    for (unsigned i = 0; s.size() < 64 * 1024; ++i)
      s += "old build line " + std::to_string(i * 7919 % 1000) + "\n";
    return s;
  }();
  return old;
}

}  // namespace qmfuzz
